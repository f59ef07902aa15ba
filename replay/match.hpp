// Whether a program's exchange is the recorded one: command, operation,
// shape, every record field and buffer entry that travels in, in this
// host's byte order; addresses aside. Shared by the replay driver and
// tarvish-replay's option checks.
#ifndef TARVISH_REPLAY_MATCH_HPP
#define TARVISH_REPLAY_MATCH_HPP

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recording.hpp"

namespace replay {

// Fields left out of the comparison: COMMAND.FIELD of --ignore.
struct Ignored {
    unsigned code;
    std::string field;
};
using IgnoreList = std::vector<Ignored>;

// COMMAND.FIELD (the command as EponStackCmd names it, without its prefix,
// or in lower case; a field of one of its shapes or entries); throws
// std::invalid_argument naming what is wrong.
Ignored parseIgnored(std::string_view item);
// As TARVISH_REPLAY_IGNORE carries them: CODE:FIELD,...
std::string encode(const IgnoreList &list);
IgnoreList decode(std::string_view text);

// What the program sent: the record (null: unreadable) and its in-entries.
struct Sent {
    unsigned code;
    std::optional<Record> record;
    std::vector<std::uint8_t> in;
};

// Empty when `sent` is the exchange `recorded`; otherwise the difference,
// field by field: "EPON_CMD_SHAPER first: recorded 1000, sent 2000".
std::string difference(const Event &recorded, const Sent &sent, const IgnoreList &ignored);

// A field's value as the trace shows it in text.
std::string show(const protocol::Field &f, const std::uint8_t *base);
std::string commandName(unsigned code);

} // namespace replay

#endif
