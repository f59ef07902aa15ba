#include "answer.hpp"

namespace tarvishctl {

void badInputJson(Sink &out, const char *message)
{
    out.put("{\"error\":\"bad input\",\"message\":");
    out.quoted(message);
    out.put('}');
}

void answerJson(const Command &c, Sink &out)
{
    Renderer r(out, c.names);
    if (c.badInput())
        badInputJson(out, c.message());
    else if (c.openFailed())
        r.outcomeJson(c.openCall());
    else if (const Call *stop = c.stop())
        r.outcomeJson(*stop);
    else
        r.json(c.facts.root());
}

} // namespace tarvishctl
