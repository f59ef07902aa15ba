// Diagnostics: the library's hex dump of a file. It needs no device and
// opens none. (The log level is the --log-level option.)
#include <cstdio>
#include <unistd.h>

#include "families.hpp"
#include "files.hpp"

namespace tarvishctl {
namespace {

constexpr std::size_t fileMax = 0xffff; // UDumpData's size is 16 bits

// UDumpData prints on standard output, which for a JSON answer is not the
// document's: its text is caught in a temporary file and kept in the answer.
const char *captured(Command &c, const std::uint8_t *data, std::size_t size)
{
    std::FILE *tmp = std::tmpfile();
    if (!tmp)
        return "";
    std::fflush(stdout);
    const int saved = ::dup(1);
    ::dup2(::fileno(tmp), 1);
    UDumpData(data, static_cast<std::uint16_t>(size));
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    const long length = std::ftell(tmp);
    char *text = length > 0 ? static_cast<char *>(c.facts.allocate(static_cast<std::size_t>(length) + 1)) : nullptr;
    std::rewind(tmp);
    const std::size_t got = text ? std::fread(text, 1, static_cast<std::size_t>(length), tmp) : 0;
    std::fclose(tmp);
    if (!text)
        return "";
    text[got] = 0;
    return text;
}

} // namespace

void hexdump(Command &c)
{
    const char *path = c[0].text;
    auto *data = static_cast<std::uint8_t *>(c.facts.allocate(fileMax + 1));
    std::size_t got = 0;
    if (!readInput(c, path, "FILE", false, data, fileMax + 1, got))
        return;
    if (got > fileMax) {
        Sink &m = c.bad();
        m.put("FILE: ");
        source(m, path);
        m.put(" is larger than ");
        m.number(fileMax);
        m.put(" bytes");
        return;
    }
    if (!c.json) {
        UDumpData(data, static_cast<std::uint16_t>(got));
        return;
    }
    c.facts.text("file", path);
    c.facts.number("size", got);
    c.facts.text("dump", captured(c, data, got));
}

} // namespace tarvishctl
