// The snapshot's decoder under arbitrary bytes, the part of another
// process's lock file it trusts once the checksum and the text agree:
// either nothing, or an ONU the handlers can serve that comes back whole
// from its own encoding and from a snapshot of it. The same bytes read as a
// whole snapshot neither crash nor throw.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "input.hpp"
#include "snapshot.hpp"
#include "state.hpp"

namespace {

[[noreturn]] void violation(const std::string &what)
{
    fuzz::violation("snapshot", what);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    (void)sim::fromSnapshot(bytes, bytes);
    const std::optional<sim::Onu> onu = sim::decode(bytes);
    if (!onu)
        return 0;
    const std::optional<sim::Onu> again = sim::decode(sim::encode(*onu));
    if (!again || !(*again == *onu))
        violation("a decoded ONU does not come back from its encoding");
    const std::string text = "{}";
    const std::optional<sim::Onu> kept = sim::fromSnapshot(sim::snapshot(*onu, text), text);
    if (!kept || !(*kept == *onu))
        violation("a decoded ONU does not come back from a snapshot of it");
    return 0;
}
