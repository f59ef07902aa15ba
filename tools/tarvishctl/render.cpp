/*
 * Turns the results of a command into output and an exit status. Values are built by static
 * factories that tag them with a kind, gathered in Facts, and wrapped in a Report that holds
 * either facts or the one call that stopped the command. Renderer then walks this tree by kind,
 * into JSON or into aligned text, and afterwards puts refusals and failures on standard error. The
 * exit status and that summary find their outcomes through the same recursive walk, so a new kind
 * with children must keep them in the rows or items that this walk visits.
 */
#include "render.hpp"

#include "driver.hpp"
#include "json.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace tarvishctl {

std::string Call::message() const
{
    return std::strerror(error);
}

Value Value::number(std::uint64_t v)
{
    Value x;
    x.kind_ = Kind::Unsigned;
    x.u_ = v;
    return x;
}

Value Value::signedNumber(std::int64_t v)
{
    Value x;
    x.kind_ = Kind::Signed;
    x.s_ = v;
    return x;
}

// The digits are a minimum width: hex(0x1f, 8) is shown as 0x0000001f, and a larger number is not
// cut to fit.
Value Value::hex(std::uint64_t v, int digits)
{
    Value x;
    x.kind_ = Kind::Hex;
    x.u_ = v;
    x.digits_ = digits;
    return x;
}

Value Value::text(std::string v)
{
    Value x;
    x.kind_ = Kind::Text;
    x.text_ = std::move(v);
    return x;
}

// The text for true shares the field that text values use; the text for false has its own. JSON
// ignores both and writes a boolean.
Value Value::flag(bool v, std::string_view yes, std::string_view no)
{
    Value x;
    x.kind_ = Kind::Flag;
    x.b_ = v;
    x.text_ = yes;
    x.no_ = no;
    return x;
}

Value Value::outcome(const Call &call)
{
    Value x;
    x.kind_ = Kind::Outcome;
    x.call_ = call;
    return x;
}

Value Value::list(std::vector<Value> items)
{
    Value x;
    x.kind_ = Kind::List;
    x.items_ = std::move(items);
    return x;
}

// The facts are kept as a single row, so a record always has a front row to read, and code that
// walks table rows covers records too.
Value Value::record(Facts facts)
{
    Value x;
    x.kind_ = Kind::Record;
    x.rows_.push_back(std::move(facts));
    return x;
}

Value Value::inlineRecord(Facts facts)
{
    Value x = record(std::move(facts));
    x.inline_ = true;
    return x;
}

Value Value::table(std::vector<Facts> rows)
{
    Value x;
    x.kind_ = Kind::Table;
    x.rows_ = std::move(rows);
    return x;
}

// Callable only on a temporary, so it chains straight after a factory. It returns a reference to
// that temporary, which must be consumed within the same expression, as add does by taking its
// Value by value.
Value &&Value::named(std::string name) &&
{
    name_ = std::move(name);
    return std::move(*this);
}

Facts &Facts::add(std::string key, Value value)
{
    // The label is copied before the key is moved away. A key of "code_name" gets the label "code
    // name".
    std::string label = key;
    std::replace(label.begin(), label.end(), '_', ' ');
    return add(std::move(key), std::move(value), std::move(label));
}

Facts &Facts::add(std::string key, Value value, std::string label)
{
    items.push_back({std::move(key), std::move(label), std::move(value)});
    return *this;
}

// The empty label is what hides the fact: the text output skips such facts, while JSON does not
// look at labels.
Facts &Facts::jsonOnly(std::string key, Value value)
{
    return add(std::move(key), std::move(value), "");
}

// A refusal carries its code, and a name only if the driver object knows one; a failure carries
// errno and its text. Whatever is not refused takes the failure branch, so a call that succeeded
// must not be passed in.
void Renderer::outcomeJson(std::string &out, const Call &call) const
{
    out += call.refused() ? "{\"error\":\"refused\",\"operation\":" : "{\"error\":\"failed\",\"operation\":";
    json::quote(out, call.operation);
    if (call.refused()) {
        out += ",\"code\":" + std::to_string(call.rc);
        if (const char *name = driver_.refusal(call)) {
            out += ",\"code_name\":";
            json::quote(out, name);
        }
    } else {
        out += ",\"errno\":" + std::to_string(call.error) + ",\"message\":";
        json::quote(out, call.message());
    }
    out += '}';
}

namespace {

// Never shortens: a text already at the width or beyond it comes back unchanged, so a width of 0
// means no padding. Widths count bytes, not characters.
std::string padded(std::string s, std::size_t width)
{
    if (s.size() < width)
        s.append(width - s.size(), ' ');
    return s;
}

void line(std::string &out, int indent, std::string text)
{
    // Padding after an empty last cell or value would otherwise leave blanks at the end of the
    // line.
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    out.append(static_cast<std::size_t>(indent), ' ');
    out += text;
    out += '\n';
}

// Declared ahead because the two overloads call each other, and the one for Value, which comes
// first, already needs this one.
template <class F>
void eachOutcome(const Facts &facts, F &fn);

// Every refusal and failure, in records, table rows and lists too.
template <class F>
void eachOutcome(const Value &v, F &fn)
{
    // Scalars have neither rows nor items, so both loops end at once for them. The walk is depth
    // first, which makes outcomes arrive in the order of the report.
    if (v.kind() == Value::Kind::Outcome)
        fn(v.call());
    for (const Facts &row : v.rows())
        eachOutcome(row, fn);
    for (const Value &item : v.items())
        eachOutcome(item, fn);
}

template <class F>
void eachOutcome(const Facts &facts, F &fn)
{
    for (const Fact &fact : facts.items)
        eachOutcome(fact.value, fn);
}

} // namespace

int exitStatus(const Report &report)
{
    // A stopped command has no facts to inspect, so the stopping call alone decides.
    if (report.stop)
        return report.stop->refused() ? 1 : 3;
    bool refused = false, failed = false;
    auto note = [&](const Call &c) { (c.refused() ? refused : failed) = true; };
    eachOutcome(report.facts, note);
    // A failure outranks a refusal: one refused and one failed item give 3, whatever their order.
    return failed ? 3 : refused ? 1 : 0;
}

// Gives the one-line form used for cells, list items and plain facts. A table or a record that is
// not inline yields no text of its own here, because human() lays those out over several lines.
std::string Renderer::humanText(const Value &v) const
{
    char buf[32];
    std::string s;
    switch (v.kind_) {
    case Value::Kind::Unsigned: s = std::to_string(v.u_); break;
    case Value::Kind::Signed: s = std::to_string(v.s_); break;
    case Value::Kind::Hex:
        // snprintf never writes past the buffer. Even 16 digits with the prefix and the terminator
        // take only 19 of its 32 bytes.
        std::snprintf(buf, sizeof buf, "0x%0*" PRIx64, v.digits_, v.u_);
        s = buf;
        break;
    case Value::Kind::Text: s = v.text_; break;
    case Value::Kind::Flag: s = v.b_ ? v.text_ : v.no_; break;
    case Value::Kind::Outcome:
        if (v.call_.refused()) {
            const char *name = driver_.refusal(v.call_);
            s = "refused (code " + std::to_string(v.call_.rc) + (name ? std::string(": ") + name : "") + ")";
        } else {
            s = "failed (" + v.call_.message() + ")";
        }
        break;
    case Value::Kind::List:
        for (const Value &item : v.items_)
            s += (s.empty() ? "" : " ") + humanText(item);
        break;
    case Value::Kind::Record:
        // Facts with an empty label are left out here as well, so two visible facts read "a 1, b
        // 2".
        if (v.inline_)
            for (const Fact &f : v.rows_.front().items)
                if (!f.label.empty())
                    s += (s.empty() ? "" : ", ") + f.label + " " + humanText(f.value);
        break;
    case Value::Kind::Table: break;
    }
    if (!v.name_.empty())
        s += " (" + v.name_ + ")";
    return s;
}

std::string Renderer::json(const Value &value) const
{
    std::string out;
    json(out, value);
    return out;
}

void Renderer::json(std::string &out, const Value &v) const
{
    switch (v.kind_) {
    case Value::Kind::Unsigned:
    // JSON has no hexadecimal literals, so hex values are written in decimal and their digit width
    // is lost.
    case Value::Kind::Hex: out += std::to_string(v.u_); return;
    case Value::Kind::Signed: out += std::to_string(v.s_); return;
    case Value::Kind::Text: json::quote(out, v.text_); return;
    case Value::Kind::Flag: out += v.b_ ? "true" : "false"; return;
    case Value::Kind::Outcome: outcomeJson(out, v.call_); return;
    case Value::Kind::List:
        out += '[';
        for (std::size_t i = 0; i < v.items_.size(); ++i) {
            if (i)
                out += ',';
            json(out, v.items_[i]);
        }
        out += ']';
        return;
    case Value::Kind::Record: json(out, v.rows_.front()); return;
    case Value::Kind::Table:
        out += '[';
        for (std::size_t i = 0; i < v.rows_.size(); ++i) {
            if (i)
                out += ',';
            json(out, v.rows_[i]);
        }
        out += ']';
        return;
    }
}

void Renderer::json(std::string &out, const Facts &facts) const
{
    // A key given again keeps its first place and takes the later value.
    std::vector<std::pair<std::string, std::string>> members;
    // Members are gathered first and written later, since a repeated key has to replace a value
    // that would otherwise already be in the output.
    auto put = [&members](const std::string &key, std::string value) {
        for (auto &m : members)
            if (m.first == key) {
                m.second = std::move(value);
                return;
            }
        members.emplace_back(key, std::move(value));
    };
    for (const Fact &f : facts.items) {
        std::string value;
        json(value, f.value);
        put(f.key, std::move(value));
        // A value 5 under "mode" named "fast" becomes "mode":5,"mode_name":"fast". The extra
        // member goes through put too, so a later fact with the key "mode_name" would replace it.
        if (!f.value.name_.empty()) {
            std::string name;
            json::quote(name, f.value.name_);
            put(f.key + "_name", std::move(name));
        }
    }
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i)
            out += ',';
        json::quote(out, members[i].first);
        // The value is already finished JSON text, so only the key is quoted here.
        out += ':' + members[i].second;
    }
    out += '}';
}

// True for values that take lines of their own. Their labels stand alone as titles and so do not
// count towards the width of the label column.
bool Renderer::nested(const Value &v)
{
    return (v.kind_ == Value::Kind::Record && !v.inline_) || v.kind_ == Value::Kind::Table;
}

// Columns as wide as their widest cell, headed by the first row's labels.
void Renderer::table(const std::vector<Facts> &rows, int indent, std::string &out) const
{
    if (rows.empty())
        return;
    // Row 0 holds the headings. Cells are matched to them by position and not by key, so the rows
    // should show the same visible facts in the same order.
    std::vector<std::vector<std::string>> cells(1);
    for (const Fact &c : rows.front().items)
        if (!c.label.empty())
            cells[0].push_back(c.label);
    for (const Facts &row : rows) {
        auto &r = cells.emplace_back();
        for (const Fact &c : row.items)
            if (!c.label.empty())
                r.push_back(humanText(c.value));
    }
    std::vector<std::size_t> widths(cells[0].size());
    for (const auto &r : cells)
        for (std::size_t i = 0; i < r.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], r[i].size());
    for (const auto &r : cells) {
        std::string text;
        // The last cell, and cells beyond the headings, get no padding. A column whose widest cell
        // has 5 bytes takes 7, which leaves at least two blanks before the next one.
        for (std::size_t i = 0; i < r.size(); ++i)
            text += padded(r[i], i + 1 < r.size() && i < widths.size() ? widths[i] + 2 : 0);
        line(out, indent, text);
    }
}

// A long list wraps, continuing under its first item.
void Renderer::list(const std::string &lead, const std::vector<Value> &items, int indent, std::string &out) const
{
    std::string row = items.empty() ? "(none)" : "";
    bool first = true;
    for (const Value &item : items) {
        const std::string t = humanText(item);
        // The row may fill exactly 80 columns: indent 0, lead 10 and row 66 leave room for a blank
        // and 3 bytes, but not 4. An item too long for any line still gets a row of its own,
        // because an empty row never wraps.
        if (!row.empty() && static_cast<std::size_t>(indent) + lead.size() + row.size() + 1 + t.size() > 80) {
            line(out, indent, (first ? lead : std::string(lead.size(), ' ')) + row);
            row.clear();
            first = false;
        }
        row += (row.empty() ? "" : " ") + t;
    }
    // Writes what the loop left over, which is also the only line for a short list or for
    // "(none)".
    line(out, indent, (first ? lead : std::string(lead.size(), ' ')) + row);
}

void Renderer::human(const Facts &facts, int indent, std::string &out) const
{
    if (!facts.headline.empty())
        line(out, indent, facts.headline);
    // With the labels "link" and "upstream" the width is 8, so values start in the column after 10
    // bytes. A nested record computes its own width when this method calls itself.
    std::size_t width = 0;
    for (const Fact &f : facts.items)
        if (!f.label.empty() && !nested(f.value))
            width = std::max(width, f.label.size());
    for (const Fact &f : facts.items) {
        const Value &v = f.value;
        if (f.label.empty())
            continue;
        if (v.kind_ == Value::Kind::Record && !v.inline_) {
            line(out, indent, f.label);
            human(v.rows_.front(), indent + 2, out);
        } else if (v.kind_ == Value::Kind::Table && f.label == untitled) {
            table(v.rows_, indent, out);
        } else if (v.kind_ == Value::Kind::Table) {
            line(out, indent, f.label);
            table(v.rows_, indent + 2, out);
        } else if (v.kind_ == Value::Kind::List) {
            list(padded(f.label, width + 2), v.items_, indent, out);
        } else {
            line(out, indent, padded(f.label, width + 2) + humanText(v));
        }
    }
}

void Renderer::summarise(const Report &report) const
{
    auto say = [this](const Call &c) {
        std::string s = "tarvishctl: " + c.operation;
        if (c.refused()) {
            s += " refused: code " + std::to_string(c.rc);
            if (const char *name = driver_.refusal(c))
                s += std::string(" (") + name + ")";
        } else {
            s += " failed: " + c.message() + " (errno " + std::to_string(c.error) + ")";
        }
        std::fprintf(stderr, "%s\n", s.c_str());
    };
    if (report.stop) {
        say(*report.stop);
        return;
    }
    // One line per distinct refusal or failure, however many items it hit.
    std::vector<Call> seen;
    // Calls count as the same only if operation, result and errno all agree, so one operation that
    // failed with two errno values gives two lines.
    auto note = [&](const Call &c) {
        for (const Call &s : seen)
            if (s.operation == c.operation && s.rc == c.rc && s.error == c.error)
                return;
        seen.push_back(c);
    };
    eachOutcome(report.facts, note);
    for (const Call &c : seen)
        say(c);
}

void Renderer::render(const Report &report) const
{
    if (json_) {
        std::string doc;
        if (report.stop)
            outcomeJson(doc, *report.stop);
        else
            json(doc, report.facts);
        std::fprintf(out_, "%s\n", doc.c_str());
    } else if (!report.stop) {
        // A stopped command prints nothing on the output stream in text mode; its only trace is
        // the summary. In JSON mode the outcome becomes the document, so a reader of JSON still
        // gets one.
        std::string text;
        human(report.facts, 0, text);
        std::fputs(text.c_str(), out_);
    }
    // Flushed before the summary, so that the report comes first when both streams lead to the
    // same terminal.
    std::fflush(out_);
    summarise(report);
}

} // namespace tarvishctl
