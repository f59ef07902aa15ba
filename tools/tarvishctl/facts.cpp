#include "facts.hpp"

#include <cstdlib>
#include <cstring>

#include "names.hpp"

namespace tarvishctl {
namespace {

// Enough for the largest command: `status` over 256 links, `metrics` over
// three kinds of 99 counters and 256 CTC ids, or a queue table and a hex
// dump of 65535 bytes with the text kept.
constexpr std::size_t nodesMax = 3072;
constexpr std::size_t bytesMax = 320 * 1024;
Node pool[nodesMax];
alignas(8) unsigned char arena[bytesMax];

[[noreturn]] void fault(const char *what, const char *key)
{
    std::fprintf(stderr, "tarvishctl: internal fault: %s%s%s\n", what, key ? " " : "", key ? key : "");
    std::abort();
}

bool keyed(Kind k)
{
    return k == Kind::Record || k == Kind::Inline;
}

bool nested(const Node &v)
{
    return v.kind == Kind::Record || v.kind == Kind::Table;
}

std::uint64_t item(const Node &v, std::uint32_t i)
{
    const auto *at = static_cast<const unsigned char *>(v.data) + std::size_t{i} * v.digits;
    switch (v.digits) {
    case 1: return *at;
    case 2: {
        std::uint16_t x;
        std::memcpy(&x, at, 2);
        return x;
    }
    case 4: {
        std::uint32_t x;
        std::memcpy(&x, at, 4);
        return x;
    }
    default: {
        std::uint64_t x;
        std::memcpy(&x, at, 8);
        return x;
    }
    }
}

// A label as people read it: the key's underscores as blanks.
void label(Sink &to, const Node &n)
{
    if (n.label) {
        to.put(n.label);
        return;
    }
    for (const char *c = n.key; *c; ++c)
        to.put(*c == '_' ? ' ' : *c);
}

std::size_t labelWidth(const Node &n)
{
    return n.label ? std::strlen(n.label) : std::strlen(n.key);
}

bool shownToPeople(const Node &n)
{
    return !n.label || n.label[0];
}

// One line: indented, its trailing blanks dropped.
void emit(Sink &out, int indent, const Sink &line)
{
    std::size_t n = std::strlen(line.text());
    while (n && line.text()[n - 1] == ' ')
        --n;
    out.repeat(' ', static_cast<std::size_t>(indent));
    out.put(line.text(), n);
    out.put('\n');
}

using Text = Line<1024>;

} // namespace

void Facts::reset()
{
    root_ = Node();
    root_.kind = Kind::Record;
    open_[0] = &root_;
    depth_ = 0;
    used_ = bytesUsed_ = 0;
    headline = nullptr;
}

Node &Facts::add(const char *key, Kind kind, const char *lbl)
{
    Node &parent = *open_[depth_];
    if (keyed(parent.kind)) {
        for (const Node *n = parent.first; n; n = n->next)
            if (std::strcmp(n->key, key) == 0)
                fault("a fact given twice:", key);
    }
    if (used_ == nodesMax)
        fault("more facts than the tree holds", nullptr);
    Node &n = pool[used_++];
    n = Node();
    n.key = keyed(parent.kind) ? key : nullptr;
    n.label = lbl;
    n.kind = kind;
    if (parent.last)
        parent.last->next = &n;
    else
        parent.first = &n;
    parent.last = &n;
    return n;
}

Node &Facts::number(const char *key, std::uint64_t v, const char *lbl)
{
    Node &n = add(key, Kind::Unsigned, lbl);
    n.u = v;
    return n;
}

Node &Facts::signedNumber(const char *key, std::int64_t v)
{
    Node &n = add(key, Kind::Signed, nullptr);
    n.s = v;
    return n;
}

Node &Facts::hex(const char *key, std::uint64_t v, int digits, const char *lbl)
{
    Node &n = add(key, Kind::Hex, lbl);
    n.u = v;
    n.digits = static_cast<std::uint8_t>(digits);
    return n;
}

Node &Facts::milli(const char *key, std::uint64_t thousandths)
{
    Node &n = add(key, Kind::Milli, nullptr);
    n.u = thousandths;
    return n;
}

Node &Facts::text(const char *key, const char *v, const char *lbl)
{
    Node &n = add(key, Kind::Text, lbl);
    n.text = v;
    return n;
}

Node &Facts::flag(const char *key, bool v, const char *yes, const char *no)
{
    Node &n = add(key, Kind::Flag, nullptr);
    n.u = v;
    n.text = yes;
    n.no = no;
    return n;
}

Node &Facts::bytes(const char *key, const std::uint8_t *data, std::size_t count, const char *lbl)
{
    Node &n = add(key, Kind::Bytes, lbl);
    n.data = data;
    n.count = static_cast<std::uint32_t>(count);
    return n;
}

Node &Facts::numbers(const char *key, const void *data, std::size_t count, int width, bool hexItems)
{
    Node &n = add(key, Kind::Numbers, nullptr);
    n.data = data;
    n.count = static_cast<std::uint32_t>(count);
    n.digits = static_cast<std::uint8_t>(width);
    n.hexItems = hexItems;
    return n;
}

Node &Facts::outcome(const char *key, const Call &call, const char *lbl)
{
    Node &n = add(key, Kind::Outcome, lbl);
    n.call = call;
    return n;
}

Node &Facts::open(const char *key, Kind kind, const char *lbl)
{
    Node &n = add(key, kind, lbl);
    if (depth_ + 1 == static_cast<int>(sizeof open_ / sizeof open_[0]))
        fault("facts nested too deep", key);
    open_[++depth_] = &n;
    return n;
}

void Facts::close()
{
    if (depth_ == 0)
        fault("a record closed twice", nullptr);
    --depth_;
}

void *Facts::allocate(std::size_t n)
{
    const std::size_t at = (bytesUsed_ + 7) & ~std::size_t{7};
    if (at > bytesMax || n > bytesMax - at)
        return nullptr;
    bytesUsed_ = at + n;
    std::memset(arena + at, 0, n);
    return arena + at;
}

std::size_t outcomes(const Node &root, Call *to, std::size_t max)
{
    std::size_t n = 0;
    // Depth first without recursion's help: the tree is at most a few levels.
    struct Walk {
        static void visit(const Node &v, Call *to, std::size_t max, std::size_t &n)
        {
            if (v.kind == Kind::Outcome) {
                for (std::size_t i = 0; i < n; ++i)
                    if (std::strcmp(to[i].operation, v.call.operation) == 0 && to[i].rc == v.call.rc &&
                        to[i].error == v.call.error)
                        return;
                if (n < max)
                    to[n++] = v.call;
                return;
            }
            for (const Node *c = v.first; c; c = c->next)
                visit(*c, to, max, n);
        }
    };
    Walk::visit(root, to, max, n);
    return n;
}

void Renderer::outcomeJson(const Call &call)
{
    out_.put(call.refused() ? "{\"error\":\"refused\",\"operation\":" : "{\"error\":\"failed\",\"operation\":");
    out_.quoted(call.operation);
    if (call.refused()) {
        out_.put(",\"code\":");
        out_.signedNumber(call.rc);
        if (const char *name = names_.refusal(call)) {
            out_.put(",\"code_name\":");
            out_.quoted(name);
        }
    } else {
        out_.put(",\"errno\":");
        out_.signedNumber(call.error);
        out_.put(",\"message\":");
        out_.quoted(std::strerror(call.error));
    }
    out_.put('}');
}

void Renderer::value(const Node &v)
{
    switch (v.kind) {
    case Kind::Unsigned:
    case Kind::Hex: out_.number(v.u); return;
    case Kind::Milli: out_.milli(v.u); return;
    case Kind::Signed: out_.signedNumber(v.s); return;
    case Kind::Text: out_.quoted(v.text); return;
    case Kind::Flag: out_.put(v.u ? "true" : "false"); return;
    case Kind::Bytes:
        out_.put('"');
        out_.bytes(static_cast<const std::uint8_t *>(v.data), v.count);
        out_.put('"');
        return;
    case Kind::Numbers:
        out_.put('[');
        for (std::uint32_t i = 0; i < v.count; ++i) {
            if (i)
                out_.put(',');
            out_.number(item(v, i));
        }
        out_.put(']');
        return;
    case Kind::Outcome: outcomeJson(v.call); return;
    case Kind::Record:
    case Kind::Inline: json(v); return;
    case Kind::Table:
    case Kind::List:
        out_.put('[');
        for (const Node *c = v.first; c; c = c->next) {
            if (c != v.first)
                out_.put(',');
            value(*c);
        }
        out_.put(']');
        return;
    }
}

void Renderer::json(const Node &record)
{
    out_.put('{');
    for (const Node *c = record.first; c; c = c->next) {
        if (c != record.first)
            out_.put(',');
        out_.quoted(c->key);
        out_.put(':');
        value(*c);
        if (c->name) {
            out_.put(",\"");
            out_.put(c->key);
            out_.put("_name\":");
            out_.quoted(c->name);
        }
    }
    out_.put('}');
}

void Renderer::humanValue(Sink &to, const Node &v)
{
    switch (v.kind) {
    case Kind::Unsigned: to.number(v.u); break;
    case Kind::Signed: to.signedNumber(v.s); break;
    case Kind::Hex: to.hex(v.u, v.digits); break;
    case Kind::Milli: to.milli(v.u); break;
    case Kind::Text: to.put(v.text); break;
    case Kind::Flag: to.put(v.u ? v.text : v.no); break;
    case Kind::Bytes: to.bytes(static_cast<const std::uint8_t *>(v.data), v.count); break;
    case Kind::Numbers:
        for (std::uint32_t i = 0; i < v.count; ++i) {
            if (i)
                to.put(' ');
            if (v.hexItems)
                to.hex(item(v, i), 8);
            else
                to.number(item(v, i));
        }
        break;
    case Kind::Outcome:
        if (v.call.refused()) {
            to.put("refused (code ");
            to.signedNumber(v.call.rc);
            if (const char *name = names_.refusal(v.call)) {
                to.put(": ");
                to.put(name);
            }
            to.put(')');
        } else {
            to.put("failed (");
            to.put(std::strerror(v.call.error));
            to.put(')');
        }
        break;
    case Kind::List:
        for (const Node *c = v.first; c; c = c->next) {
            if (c != v.first)
                to.put(' ');
            humanValue(to, *c);
        }
        break;
    case Kind::Inline: {
        bool first = true;
        for (const Node *c = v.first; c; c = c->next) {
            if (!shownToPeople(*c))
                continue;
            if (!first)
                to.put(", ");
            first = false;
            label(to, *c);
            to.put(' ');
            humanValue(to, *c);
        }
        break;
    }
    case Kind::Record:
    case Kind::Table: break;
    }
    if (v.name) {
        to.put(" (");
        to.put(v.name);
        to.put(')');
    }
}

// Columns as wide as their widest cell, headed by the first row's labels.
void Renderer::table(const Node &t, int indent)
{
    if (!t.first)
        return;
    constexpr std::size_t columnsMax = 16;
    std::size_t widths[columnsMax] = {};
    std::size_t columns = 0;
    for (const Node *c = t.first->first; c && columns < columnsMax; c = c->next)
        if (shownToPeople(*c))
            widths[columns++] = labelWidth(*c);
    for (const Node *row = t.first; row; row = row->next) {
        std::size_t i = 0;
        for (const Node *c = row->first; c && i < columns; c = c->next) {
            if (!shownToPeople(*c))
                continue;
            Text cell;
            humanValue(cell, *c);
            if (cell.wanted() > widths[i])
                widths[i] = cell.wanted();
            ++i;
        }
    }
    for (const Node *row = nullptr;; row = row ? row->next : t.first) {
        Text line;
        std::size_t i = 0;
        for (const Node *c = (row ? row : t.first)->first; c && i < columns; c = c->next) {
            if (!shownToPeople(*c))
                continue;
            const std::size_t before = line.wanted();
            if (row)
                humanValue(line, *c);
            else
                label(line, *c);
            if (i + 1 < columns)
                line.repeat(' ', widths[i] + 2 - (line.wanted() - before));
            ++i;
        }
        emit(out_, indent, line);
        if (row && !row->next)
            break;
    }
}

// A long list wraps, continuing under its first item.
void Renderer::list(const char *lead, std::size_t leadWidth, const Node &v, int indent)
{
    Text line;
    line.put(lead);
    line.repeat(' ', leadWidth - std::strlen(lead));
    const std::size_t count = v.kind == Kind::Numbers ? v.count : 0;
    const Node *c = v.kind == Kind::List ? v.first : nullptr;
    std::size_t row = 0; // the width of the items on this line
    if (!count && !c)
        line.put("(none)");
    for (std::uint32_t i = 0; c || i < count; ++i) {
        Line<32> t;
        if (c)
            humanValue(t, *c);
        else if (v.hexItems)
            t.hex(item(v, i), 8);
        else
            t.number(item(v, i));
        if (row && static_cast<std::size_t>(indent) + leadWidth + row + 1 + t.wanted() > 80) {
            emit(out_, indent, line);
            line.clear();
            line.repeat(' ', leadWidth);
            row = 0;
        }
        if (row) {
            line.put(' ');
            ++row;
        }
        line.put(t.text());
        row += t.wanted();
        if (c)
            c = c->next;
    }
    emit(out_, indent, line);
}

void Renderer::record(const Node &r, int indent)
{
    std::size_t width = 0;
    for (const Node *f = r.first; f; f = f->next)
        if (shownToPeople(*f) && !nested(*f) && labelWidth(*f) > width)
            width = labelWidth(*f);
    for (const Node *f = r.first; f; f = f->next) {
        if (!shownToPeople(*f))
            continue;
        Line<64> lead;
        label(lead, *f);
        if (f->kind == Kind::Record) {
            emit(out_, indent, lead);
            record(*f, indent + 2);
        } else if (f->kind == Kind::Table && f->label && std::strcmp(f->label, untitled) == 0) {
            table(*f, indent);
        } else if (f->kind == Kind::Table) {
            emit(out_, indent, lead);
            table(*f, indent + 2);
        } else if (f->kind == Kind::List || f->kind == Kind::Numbers) {
            list(lead.text(), width + 2, *f, indent);
        } else {
            Text line;
            line.put(lead.text());
            line.repeat(' ', width + 2 - lead.wanted());
            humanValue(line, *f);
            emit(out_, indent, line);
        }
    }
}

void Renderer::human(const Facts &facts)
{
    if (facts.headline && facts.headline[0]) {
        out_.put(facts.headline);
        out_.put('\n');
    }
    record(facts.root(), 0);
}

void Renderer::summary(const Call &call)
{
    out_.put("tarvishctl: ");
    out_.put(call.operation);
    if (call.refused()) {
        out_.put(" refused: code ");
        out_.signedNumber(call.rc);
        if (const char *name = names_.refusal(call)) {
            out_.put(" (");
            out_.put(name);
            out_.put(')');
        }
    } else {
        out_.put(" failed: ");
        out_.put(std::strerror(call.error));
        out_.put(" (errno ");
        out_.signedNumber(call.error);
        out_.put(')');
    }
    out_.put('\n');
}

} // namespace tarvishctl
