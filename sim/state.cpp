#include "state.hpp"

// Placeholder until the state file lands: every use is refused.
namespace sim {
std::string toJson(const Onu &) { throw StateError("state files are not built yet"); }
Onu fromJson(std::string_view) { throw StateError("state files are not built yet"); }
StateFile::StateFile(std::string path) : path_(std::move(path)) {}
StateFile::~StateFile() = default;
std::uint8_t StateFile::exchange(const std::function<std::uint8_t(Onu &, bool &)> &)
{
    throw StateError("state files are not built yet");
}
void StateFile::prepare(const std::string &) { throw StateError("state files are not built yet"); }
void StateFile::reset(const std::string &) { throw StateError("state files are not built yet"); }
} // namespace sim
