// The state file's loader under arbitrary bytes, for the simulator's own
// profile: either a state, which then saves to a text that loads back to the
// same ONU and saves to the same text again, or a StateError that says why
// in one short line of text. Anything else thrown is a finding.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "input.hpp"
#include "state_schema.hpp"

namespace {

[[noreturn]] void violation(const std::string &what)
{
    fuzz::violation("state", what);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    sim::Onu onu;
    try {
        onu = sim::fromJson(text);
    } catch (const sim::StateError &e) {
        // The message becomes one line on standard error.
        const std::string_view message = e.what();
        if (message.empty())
            violation("refused without a message");
        // Quoted text is cut to 64 characters: no message grows with the input
        // beyond a key path of 64 levels, each at most 64 characters of 4 bytes shown.
        if (message.size() > 64 * (64 * 4 + 4) + 512)
            violation("refused with a message of " + std::to_string(message.size()) + " bytes");
        for (const char c : message)
            if (static_cast<unsigned char>(c) < 0x20)
                violation("refused with control characters in the message: " + std::string(message));
        return 0;
    } catch (const std::exception &e) {
        violation(std::string("refused with an exception other than StateError: ") + e.what());
    }

    const std::string saved = sim::toJson(onu);
    sim::Onu again;
    try {
        again = sim::fromJson(saved);
    } catch (const std::exception &e) {
        violation(std::string("a saved state does not load: ") + e.what() + "\n" + saved);
    }
    if (!(again == onu))
        violation("a saved state loads as another ONU:\n" + saved);
    if (sim::toJson(again) != saved)
        violation("a saved state saves as another text:\n" + saved);
    return 0;
}
