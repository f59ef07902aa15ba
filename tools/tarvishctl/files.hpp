// Files a command reads before anything is sent: key material and hexdump's input.
#ifndef TARVISHCTL_FILES_HPP
#define TARVISHCTL_FILES_HPP

#include <cstddef>
#include <cstdint>

#include "operations.hpp"

namespace tarvishctl {

// At most `room` bytes of `path` ("-": standard input) into `to`, `got` how
// many; a terminal refused where `noTerminal`. False with the fault told as
// bad input, its message begun with `what`.
bool readInput(Command &c, const char *path, const char *what, bool noTerminal, std::uint8_t *to, std::size_t room,
               std::size_t &got);
// Where the bytes came from, as messages name it.
void source(Sink &to, const char *path);

} // namespace tarvishctl

#endif
