// The state file's loader under arbitrary bytes: either a state, which then
// saves to a text that loads back to the same ONU and saves to the same text
// again, and whose snapshot gives the same ONU back, or a StateError that says
// why in one line of text. Anything else thrown is a finding. The same bytes
// read as a snapshot neither crash nor throw.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "input.hpp"
#include "snapshot.hpp"
#include "state.hpp"

namespace {

[[noreturn]] void violation(const std::string &what)
{
    fuzz::violation("state", what);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    (void)sim::fromSnapshot(text, text); // must neither crash nor throw
    sim::Onu onu;
    try {
        onu = sim::fromJson(text);
    } catch (const sim::StateError &e) {
        // The message becomes one line on standard error.
        const std::string_view message = e.what();
        if (message.empty())
            violation("refused without a message");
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
    const std::optional<sim::Onu> back = sim::fromSnapshot(sim::snapshot(onu, saved), saved);
    if (!back || !(*back == onu))
        violation("a state does not come back from its snapshot:\n" + saved);
    return 0;
}
