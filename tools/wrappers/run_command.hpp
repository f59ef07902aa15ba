// What tarvish-sim (through tarvish-run) and tarvish-replay share: a command
// line of OPTIONS -- COMMAND [ARGS...], and running COMMAND as system() does.
#pragma once

#include <string>
#include <vector>

namespace wrappers {

// Everything before "--" is options; the program and its arguments follow.
struct Split {
    std::vector<std::string> options;
    std::vector<std::string> command;
    bool dashes = false;
};

Split split(int argc, char **argv, int first);

// Runs `command` as system() would: an interrupt or a quit from the terminal
// ends the program, and the wrapper reports it; a termination or a hangup
// meant for the wrapper reaches the program, and the wrapper waits for it to
// end before cleaning up. Returns the program's status as a shell does (127
// or 126 when it cannot be executed, "tool: COMMAND: why" on standard error;
// 128+N for signal N), or -1 with errno set when no process could be started.
int run(const std::vector<std::string> &command, const std::string &tool);

// A wrapper's own lines on standard error must not end it (a reader gone, it
// still cleans up and reports the program's status): SIGPIPE is ignored in
// the wrapper from here on, and run() gives COMMAND the caller's disposition
// back before it execs, as an ignored signal stays ignored across exec.
void ignoreBrokenPipe();

// Whether execvp() could run `name`, asked before anything is prepared for
// it: 0 when it can, 127 when there is no such file on PATH (or at the path
// given), 126 when one is found but cannot be executed; errno tells why.
int unrunnable(const std::string &name);

} // namespace wrappers
