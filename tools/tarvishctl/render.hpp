// The facts a command gathers, and the one renderer that prints them for
// people (aligned, labelled) or as one JSON document.
#ifndef TARVISHCTL_RENDER_HPP
#define TARVISHCTL_RENDER_HPP

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvishctl {

// One library call as the tool saw it.
struct Call {
    std::string operation; // the exported name
    int rc = 0;            // the library's result
    int error = 0;         // errno after a failed ioctl

    bool done() const { return rc == 0; }
    bool refused() const { return rc > 0; }
    bool failed() const { return rc < 0; }
    std::string message() const;
};

class Facts;

class Value {
public:
    enum class Kind { Unsigned, Signed, Hex, Text, Flag, Outcome, List, Record, Table };

    static Value number(std::uint64_t v);
    static Value signedNumber(std::int64_t v);
    static Value hex(std::uint64_t v, int digits); // 0x%0*x for people, a number in JSON
    static Value text(std::string v);
    static Value flag(bool v, std::string_view yes, std::string_view no); // a boolean in JSON
    static Value outcome(const Call &call);                               // refused or failed
    static Value list(std::vector<Value> items);
    static Value record(Facts facts);
    // For people on one line after the label: "a 1, b 2".
    static Value inlineRecord(Facts facts);
    static Value table(std::vector<Facts> rows);

    // A name for a number, shown beside it and in JSON as KEY_name.
    Value &&named(std::string name) &&;

    Kind kind() const { return kind_; }
    const Call &call() const { return call_; }
    const std::vector<Value> &items() const { return items_; }
    const std::vector<Facts> &rows() const { return rows_; }

private:
    friend class Renderer;
    Kind kind_ = Kind::Text;
    std::uint64_t u_ = 0;
    std::int64_t s_ = 0;
    int digits_ = 0;
    bool b_ = false;
    bool inline_ = false;
    std::string text_, no_, name_;
    Call call_;
    std::vector<Value> items_;
    std::vector<Facts> rows_;
};

struct Fact {
    std::string key;   // JSON name
    std::string label; // for people; empty: hidden from them
    Value value;
};

// The label of a table that people see without a title line.
inline constexpr std::string_view untitled = "-";

class Facts {
public:
    // The label defaults to the key with blanks for underscores.
    Facts &add(std::string key, Value value);
    Facts &add(std::string key, Value value, std::string label);
    // In the JSON document only: what the command line already tells people.
    Facts &jsonOnly(std::string key, Value value);

    std::string headline; // a first line for people only
    std::vector<Fact> items;
};

// What a command hands to the renderer: its facts, or the one call that
// stopped it.
struct Report {
    Facts facts;
    std::optional<Call> stop;

    Report(Facts f) : facts(std::move(f)) {}
    Report(Call c) : stop(std::move(c)) {}
};

// 0 done, 1 something refused, 3 something failed.
int exitStatus(const Report &report);

class Driver;

class Renderer {
public:
    // Refusal codes are named as `driver` names them.
    Renderer(bool json, std::FILE *out, const Driver &driver) : json_(json), out_(out), driver_(driver) {}
    // The report on `out`, and for a stop or a refused or failed item one
    // summary line on standard error.
    void render(const Report &report) const;

    // The value as one JSON document.
    std::string json(const Value &value) const;
    std::string humanText(const Value &value) const;

private:
    static bool nested(const Value &v);
    void json(std::string &out, const Value &value) const;
    void json(std::string &out, const Facts &facts) const;
    void outcomeJson(std::string &out, const Call &call) const;
    void human(const Facts &facts, int indent, std::string &out) const;
    void table(const std::vector<Facts> &rows, int indent, std::string &out) const;
    void list(const std::string &lead, const std::vector<Value> &items, int indent, std::string &out) const;
    void summarise(const Report &report) const;
    bool json_;
    std::FILE *out_;
    const Driver &driver_;
};

} // namespace tarvishctl

#endif
