/*
 * Sends the requests of a recording to a simulated ONU in this process and reports where its
 * answers differ from the recorded ones. compareWithSimulator() walks the events in recorded order
 * and passes the same Onu to each request, so the order of events must be kept. The ioctl outcomes
 * are compared first; compareAnswers() looks at result, fields and buffer only when both sides
 * returned 0. Differences gather in one list per event, which becomes a single output line.
 */
#include "against.hpp"

#include <cstring>
#include <vector>

#include "match.hpp"
#include "profile.hpp"

namespace replay {
namespace {

// Room for any buffer a request may name: 99 entries of the largest entry a profile lays out.
constexpr std::size_t scratchSize = TARVISH_BATCH_MAX * 1024;

// strerrorname_np returns null for a number it does not know, and the plain number is shown
// instead.
std::string errorName(int error)
{
    const char *name = strerrorname_np(error);
    return name ? name : std::to_string(error);
}

std::string statistic(const profile::Stats &s, const std::uint8_t *entry, std::size_t i)
{
    std::uint32_t number;
    std::uint64_t value;
    s.decode(entry, i, number, value);
    return "counter " + std::to_string(number) + " = " + std::to_string(value);
}

// The differences of one exchange whose request the simulator served.
void compareAnswers(const Event &e, const profile::Profile &p, const Record &answer,
                    const std::vector<std::uint8_t> &buffer, std::vector<std::string> &diffs)
{
    // The caller has already made sure that the event has a sent record, a known command and an
    // answer, so neither pointer is tested here.
    const protocol::Layout &layout = *e.layout();
    const Record &recorded = *e.answered;
    const std::uint8_t op = recorded[1];
    if (recorded[0] != answer[0]) {
        diffs.push_back("result: recorded " + std::to_string(recorded[0]) + ", simulator " + std::to_string(answer[0]));
        return; // a refusal answers nothing else
    }
    // Compares what the driver answers for this operation. Fields that the caller supplied are
    // skipped.
    for (const protocol::Field &f : layout.fields)
        if (protocol::travelsOut(f.way, op) && std::memcmp(recorded.data() + f.at, answer.data() + f.at, f.width))
            diffs.push_back(std::string(f.name) + ": recorded " + show(f, recorded.data()) + ", simulator " +
                            show(f, answer.data()));
    const protocol::Buffer *b = layout.buffer;
    // The results are equal by now, so a non-zero one means that both sides refused and the buffer
    // holds no answer. Secret buffers are left out of the comparison.
    if (!b || b->secret || recorded[0] != 0)
        return;
    if (b->entrySize) {
        const std::size_t size = b->entrySize;
        // Counted from the simulator's answer rather than from the request, because the count can
        // itself be answered, as `count` is for a burst capacity get.
        const std::size_t simulated = protocol::entriesOf(*b, answer.data());
        bool travelsOut = false;
        for (const protocol::Field &f : b->entry)
            travelsOut |= protocol::travelsOut(f.way, op);
        // With no outgoing entry field, as on a burst capacity set, the buffer only carried input.
        if (!travelsOut)
            return;
        // For 2-byte entries, 16 recorded bytes against 4 simulated entries is 8 != 16, reported
        // as recorded 8, simulator 4. The loop below still compares the 4 entries they share.
        if (simulated * size != e.out.size())
            diffs.push_back("entries: recorded " + std::to_string(e.out.size() / size) + ", simulator " +
                            std::to_string(simulated));
        for (std::size_t i = 0; (i + 1) * size <= e.out.size() && i < simulated; ++i)
            for (const protocol::Field &f : b->entry)
                if (protocol::travelsOut(f.way, op) &&
                    std::memcmp(e.out.data() + i * size + f.at, buffer.data() + i * size + f.at, f.width))
                    diffs.push_back("entry " + std::to_string(i) + " " + std::string(f.name) + ": recorded " +
                                    show(f, e.out.data() + i * size) + ", simulator " +
                                    show(f, buffer.data() + i * size));
        return;
    }
    // Statistics: by the profile's layout.
    const protocol::Field &kindField = protocol::field(EPON_CMD_STATS, "", "kind");
    // The kind comes from the request as sent and selects the entry layout. Without a layout for
    // it, the entries cannot be split or named, so they are not compared.
    const profile::Stats *s = p.statsKind((*e.sent)[kindField.at]);
    if (!s)
        return;
    // Runs over whole recorded entries; a partial one at the end is ignored.
    for (std::size_t i = 0; (i + 1) * s->entrySize <= e.out.size(); ++i) {
        const std::uint8_t *was = e.out.data() + i * s->entrySize, *now = buffer.data() + i * s->entrySize;
        // Compares the raw bytes of the entry and decodes counters only to describe a difference.
        if (std::memcmp(was, now, s->entrySize))
            diffs.push_back("entry " + std::to_string(i) + ": recorded " + statistic(*s, was, i) + ", simulator " +
                            statistic(*s, now, i));
    }
}

} // namespace

// `onu` is taken by value, so requests act on this function's own copy of the starting state.
std::size_t compareWithSimulator(const Recording &rec, const profile::Profile &p, sim::Onu onu, std::FILE *out)
{
    std::size_t differing = 0, compared = 0;
    std::vector<std::uint8_t> buffer(scratchSize);
    for (const Event &e : rec.events) {
        std::vector<std::string> diffs;
        std::string name = "open";
        if (e.kind == Event::Close) {
            continue;
        } else if (e.kind == Event::Open) {
            if (e.ret < 0)
                diffs.push_back("recorded a failed open (" + errorName(e.error) + "), the simulator opens");
        } else if (!e.sent || !e.command()) {
            continue; // nothing the simulator could be sent
        } else {
            ++compared;
            name = commandName(e.code);
            // The buffer is shared by all exchanges. Without clearing it, bytes from an earlier
            // answer could pass for output of this one.
            std::fill(buffer.begin(), buffer.end(), 0);
            std::copy(e.in.begin(), e.in.end(), buffer.begin());
            Record answer = *e.sent;
            int error = 0;
            try {
                // The simulator works on a copy of the sent record, so answers land in `answer`
                // while the event keeps the request. The return value becomes result byte 0, as in
                // a recorded answer.
                sim::Request req(*e.command(), answer.data(), reinterpret_cast<std::uintptr_t>(buffer.data()));
                answer[0] = sim::handle(p, onu, req);
            } catch (const sim::Fault &f) {
                // A Fault stands for an ioctl that failed with this errno; it is shown below as
                // "ret -1".
                error = f.error;
            }
            const std::string recorded = e.ret ? "ret " + std::to_string(e.ret) + " (" + errorName(e.error) + ")"
                                               : std::string("ret 0");
            const std::string simulated = error ? "ret -1 (" + errorName(error) + ")" : std::string("ret 0");
            // The texts include the error name, so two failures with different errno values count
            // as a difference too.
            if (recorded != simulated)
                diffs.push_back("ioctl: recorded " + recorded + ", simulator " + simulated);
            else if (e.ret == 0 && e.answered)
                compareAnswers(e, p, answer, buffer, diffs);
        }
        if (diffs.empty())
            continue;
        ++differing;
        std::string line = "seq " + std::to_string(e.seq) + " (line " + std::to_string(e.line) + ", pid " +
                           std::to_string(e.pid) + ") " + name + ":";
        for (std::size_t i = 0; i < diffs.size(); ++i)
            line += (i ? "; " : " ") + diffs[i];
        std::fprintf(out, "%s\n", line.c_str());
    }
    std::fprintf(out, "%zu of %zu exchanges differ from the simulator's answers\n", differing, compared);
    return differing;
}

} // namespace replay
