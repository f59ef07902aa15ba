// Diagnostics: the library's hex dump of a file. (The log level is the
// --log-level flag, set in main.)
#include <cstdio>
#include <limits>
#include <memory>
#include <unistd.h>

#include "tool.hpp"

namespace tarvishctl {
namespace {

using Size = Param<UDumpData, 1>;

// UDumpData prints on standard output, which in JSON mode is not the
// document's: its text is caught in a temporary file and put into the document.
std::string captured(const std::vector<std::uint8_t> &data)
{
    std::FILE *tmp = std::tmpfile();
    if (!tmp)
        return {};
    std::fflush(stdout);
    const int saved = ::dup(1);
    ::dup2(::fileno(tmp), 1);
    UDumpData(data.data(), static_cast<Size>(data.size()));
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::string text;
    std::rewind(tmp);
    for (int ch; (ch = std::fgetc(tmp)) != EOF;)
        text += static_cast<char>(ch);
    std::fclose(tmp);
    return text;
}

} // namespace

void addDiagnostics(Cli &cli)
{
    Node &hexdump =
        cli.leaf(cli.root(), "hexdump", "Print FILE in hexadecimal with the library's UDumpData");
    const std::string &file = cli.arg(hexdump, "FILE", "at most 65535 bytes; - for standard input");
    const Globals &globals = cli.globals();
    cli.plan(hexdump, [&] {
        auto data = std::make_shared<std::vector<std::uint8_t>>(
            parse::readFile(file, std::numeric_limits<Size>::max()));
        Plan plan{[data, name = file, json = globals.json] {
            Facts f;
            if (!json) {
                UDumpData(data->data(), static_cast<Size>(data->size()));
                return Report(f);
            }
            return Report(f.add("file", Value::text(name))
                              .add("size", Value::number(data->size()))
                              .add("dump", Value::text(captured(*data))));
        }};
        plan.needsDevice = false;
        return plan;
    });
}

} // namespace tarvishctl
