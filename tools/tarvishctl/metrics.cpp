// Metrics: every statistic the stack has, gathered once as facts and shown
// to people in Prometheus's text format (JSON as ever with --json).
#include <cstring>

#include "families.hpp"

namespace tarvishctl {
namespace {

constexpr std::size_t entryRoom = 256; // the most an entry may take, as stats allows
constexpr std::size_t refusalsMax = 8;

const Node *member(const Node &record, const char *key)
{
    for (const Node *n = record.first; n; n = n->next)
        if (n->key && std::strcmp(n->key, key) == 0)
            return n;
    return nullptr;
}

// A metric's name: tarvish_, then the profile's name for the counter (or
// KIND_counter_N without one) in the characters Prometheus takes, then _total.
void family(Sink &to, const Node &row)
{
    const char *name = member(row, "name")->text;
    to.put("tarvish_");
    if (!name[0]) {
        to.put(member(row, "kind")->text);
        to.put("_counter_");
        to.number(member(row, "counter")->u);
    }
    for (const char *c = name; *c; ++c) {
        const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
        to.put(plain ? *c : '_');
    }
    to.put("_total");
}

void counters(const Node &table, Sink &out)
{
    for (const Node *row = table.first; row; row = row->next) {
        Line<96> name;
        family(name, *row);
        // A family is told once, with every kind that has the counter.
        bool told = false;
        for (const Node *before = table.first; before != row && !told; before = before->next) {
            Line<96> other;
            family(other, *before);
            told = std::strcmp(other.text(), name.text()) == 0;
        }
        if (told)
            continue;
        out.put("# HELP ");
        out.put(name.text());
        const char *named = member(*row, "name")->text;
        if (named[0]) {
            out.put(" The driver's counter ");
            out.put(named);
            out.put(", per kind of statistics, as it counts it\n# TYPE ");
        } else {
            out.put(" The driver's counter ");
            out.number(member(*row, "counter")->u);
            out.put(" of its ");
            out.put(member(*row, "kind")->text);
            out.put(" statistics, unnamed in the profile\n# TYPE ");
        }
        out.put(name.text());
        out.put(" counter\n");
        for (const Node *same = row; same; same = same->next) {
            Line<96> other;
            family(other, *same);
            if (std::strcmp(other.text(), name.text()) != 0)
                continue;
            out.put(name.text());
            out.put("{kind=\"");
            out.put(member(*same, "kind")->text);
            out.put("\"} ");
            out.number(member(*same, "value")->u);
            out.put('\n');
        }
    }
}

void ctcWords(const Node &table, Sink &out)
{
    for (const char *word : {"first", "second"}) {
        out.put("# HELP tarvish_ctc_");
        out.put(word);
        out.put(" The ");
        out.put(word);
        out.put(" word of each CTC performance statistic, as the driver answers it\n# TYPE tarvish_ctc_");
        out.put(word);
        out.put(" untyped\n");
        for (const Node *row = table.first; row; row = row->next) {
            out.put("tarvish_ctc_");
            out.put(word);
            out.put("{id=\"");
            out.number(member(*row, "id")->u);
            out.put("\"} ");
            out.number(member(*row, word)->u);
            out.put('\n');
        }
    }
}

// Entries no profile lays out, word by word as stats --entry-size shows them:
// one family, the layout's meaning left to the driver.
void rawWords(const Node &table, Sink &out)
{
    if (!table.first)
        return;
    out.put("# HELP tarvish_statistics_word Word W of entry E of the driver's statistics of a kind, raw: the "
            "layout is the driver's, unnamed without a profile\n# TYPE tarvish_statistics_word untyped\n");
    for (const Node *row = table.first; row; row = row->next) {
        const Node *words = member(*row, "words");
        for (std::uint32_t w = 0; w < words->count; ++w) {
            std::uint32_t value = 0;
            std::memcpy(&value, static_cast<const std::uint8_t *>(words->data) + 4u * w, sizeof value);
            out.put("tarvish_statistics_word{kind=\"");
            out.put(member(*row, "kind")->text);
            out.put("\",entry=\"");
            out.number(member(*row, "entry")->u);
            out.put("\",word=\"");
            out.number(w);
            out.put("\"} ");
            out.number(value);
            out.put('\n');
        }
    }
}

} // namespace

void metrics(Command &c)
{
    const profile::Profile *p = c.names.profile();
    const std::size_t size = c[0].given ? static_cast<std::size_t>(c[0].u) : 0;
    if (!p && !size) {
        c.bad().put("the statistics' layouts and names are the driver's: give a profile (--profile), or "
                    "--entry-size=BYTES for raw words");
        return;
    }
    if (size % 4) {
        Sink &m = c.bad(0);
        m.shown(c[0].text);
        m.put(" is not a multiple of 4");
        return;
    }
    if (c[1].given && !size) {
        c.bad(1).put("counts the entries of --entry-size, which is not given");
        return;
    }
    Facts &f = c.facts;
    Call refused[refusalsMax];
    std::size_t refusals = 0;
    const auto laidOut = [&c](std::uint8_t kind) {
        const profile::Stats *layout = c.names.stats(kind);
        return layout && layout->counterCount ? layout : nullptr;
    };
    // COUNT entries of the kind, or null with the refusal kept.
    const auto fetched = [&](std::uint8_t kind, std::uint8_t count) -> const std::uint8_t * {
        auto *buffer = static_cast<std::uint8_t *>(f.allocate(count * entryRoom));
        const Call call = fetchKind(c, kind, count, buffer);
        if (call.done())
            return buffer;
        refused[refusals++] = call;
        return nullptr;
    };
    if (size) {
        // Kinds no profile lays out: raw words, as many entries as asked.
        const auto count = static_cast<std::uint8_t>(c[1].given ? c[1].u : 1);
        f.open("raw", Kind::Table, untitled);
        for (std::uint8_t kind = 1; kind <= 3; ++kind) {
            const std::uint8_t *buffer = laidOut(kind) ? nullptr : fetched(kind, count);
            if (!buffer)
                continue;
            for (std::size_t i = 0; i < count; ++i) {
                f.open(nullptr, Kind::Record);
                f.text("kind", profile::kindNames[kind - 1u].data());
                f.number("entry", i);
                f.numbers("words", buffer + i * size, size / 4, 4, true);
                f.close();
            }
        }
        f.close();
    }
    f.open("counters", Kind::Table, untitled);
    for (std::uint8_t kind = 1; kind <= 3 && p; ++kind) {
        const profile::Stats *layout = laidOut(kind);
        const std::uint8_t *buffer = layout ? fetched(kind, layout->counterCount) : nullptr;
        if (!buffer)
            continue;
        for (std::size_t i = 0; i < layout->counterCount; ++i) {
            std::uint32_t counter = 0;
            std::uint64_t value = 0;
            layout->decode(buffer + i * layout->entrySize, i, counter, value);
            const profile::Counter *named = layout->counter(counter);
            f.open(nullptr, Kind::Record);
            f.text("kind", profile::kindNames[kind - 1u].data());
            f.number("counter", counter);
            f.text("name", named ? named->name.bytes.data() : "");
            f.number("value", value);
            f.close();
        }
    }
    f.close();

    Period period{};
    const Call periodCall = p && p->capacities.ctcIds ? getPeriod(c, period) : Call{};
    if (!periodCall.done()) {
        refused[refusals++] = periodCall;
    } else if (p && p->capacities.ctcIds && period.enabled) {
        f.open("ctc", Kind::Table, "CTC statistics");
        constexpr unsigned batch = TARVISH_BATCH_MAX;
        for (unsigned first = p->capacities.ctcFirstId; first <= p->capacities.ctcLastId; first += batch) {
            const unsigned last = first + batch - 1 < p->capacities.ctcLastId ? first + batch - 1
                                                                              : p->capacities.ctcLastId;
            std::uint8_t ids[batch];
            const auto n = static_cast<std::uint8_t>(last - first + 1);
            for (unsigned i = 0; i < n; ++i)
                ids[i] = static_cast<std::uint8_t>(first + i);
            auto *values = static_cast<std::uint32_t *>(f.allocate(2u * n * sizeof(std::uint32_t)));
            const Call call = TARVISHCTL_CALL(c, eponStack_CtlGetCtcStats, 0, ids, n, values);
            if (!call.done()) {
                refused[refusals++] = call;
                break;
            }
            for (unsigned i = 0; i < n; ++i) {
                f.open(nullptr, Kind::Record);
                f.number("id", ids[i]);
                f.number("first", values[2 * i]);
                f.number("second", values[2 * i + 1]);
                f.close();
            }
        }
        f.close();
    }
    // What could not be had: in the document, and told on standard error.
    if (refusals) {
        f.open("refused", Kind::List, "");
        for (std::size_t i = 0; i < refusals; ++i)
            f.outcome(nullptr, refused[i]);
        f.close();
    }
}

void metricsText(const Facts &facts, Sink &out)
{
    if (const Node *table = member(facts.root(), "raw"))
        rawWords(*table, out);
    if (const Node *table = member(facts.root(), "counters"))
        counters(*table, out);
    if (const Node *table = member(facts.root(), "ctc"))
        ctcWords(*table, out);
}

} // namespace tarvishctl
