// Link encryption keys: the key in use, the key mode, and key material,
// which comes from a file or standard input and is never shown.
#include <cstring>

#include "commands.hpp"
#include "families.hpp"
#include "files.hpp"

namespace tarvishctl {
namespace {

// Wiped however the command ends.
struct Secret {
    std::uint8_t bytes[protocol::keySize + 1] = {};
    ~Secret() { explicit_bzero(bytes, sizeof bytes); }
};

} // namespace

void keyInuse(Command &c)
{
    const auto selector = static_cast<std::uint8_t>(c[0].u);
    std::uint8_t key = 0;
    if (!c.answered(TARVISHCTL_CALL(c, eponStack_CtlGetKeyInuse, selector, &key)))
        return;
    c.facts.number("selector", selector);
    c.facts.number("key_inuse", key, "key in use");
}

void keyMode(Command &c)
{
    const auto first = static_cast<std::uint8_t>(c[0].u);
    const auto second = static_cast<std::uint8_t>(c[1].u);
    const auto third = static_cast<std::uint16_t>(c[2].u);
    if (!c.answered(TARVISHCTL_CALL(c, eponStack_CtlSetKeyMode, first, second, third)))
        return;
    c.facts.number("first", first);
    c.facts.number("second", second);
    c.facts.number("third", third);
}

void keyData(Command &c)
{
    const auto first = static_cast<std::uint8_t>(c[0].u);
    const auto second = static_cast<std::uint8_t>(c[1].u);
    const auto third = static_cast<std::uint8_t>(c[2].u);
    const auto fifth = static_cast<std::uint8_t>(c[3].u);
    const char *path = c[4].given ? c[4].text : "-";
    // One byte more than the key tells a long file from an exact one.
    Secret key;
    std::size_t got = 0;
    if (!readInput(c, path, "key material", true, key.bytes, sizeof key.bytes, got))
        return;
    if (got != protocol::keySize) {
        Sink &m = c.bad();
        m.put("key material: ");
        source(m, path);
        m.put(" holds ");
        if (got > protocol::keySize)
            m.put("more than ");
        m.number(got > protocol::keySize ? protocol::keySize : got);
        m.put(" bytes; exactly ");
        m.number(protocol::keySize);
        m.put(" expected");
        return;
    }
    if (!c.answered(TARVISHCTL_CALL(c, eponStack_CtlSetKeyData, first, second, third, key.bytes, fifth)))
        return;
    c.facts.headline = "key material handed to the driver";
    c.facts.number("first", first);
    c.facts.number("second", second);
    c.facts.number("third", third);
    c.facts.number("fifth", fifth);
}

} // namespace tarvishctl
