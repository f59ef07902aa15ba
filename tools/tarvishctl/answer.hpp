// A command's answer as one JSON document, the same for the tool's --json
// and the bus: its facts, the refusal or failure that stopped it, or bad input.
#ifndef TARVISHCTL_ANSWER_HPP
#define TARVISHCTL_ANSWER_HPP

#include "operations.hpp"

namespace tarvishctl {

void answerJson(const Command &c, Sink &out);
// {"error":"bad input","message":TEXT}
void badInputJson(Sink &out, const char *message);

} // namespace tarvishctl

#endif
