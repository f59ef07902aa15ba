// The facts a command gathers: one tree of plain nodes in static storage,
// rendered aligned for people or as one JSON document. No heap.
#ifndef TARVISHCTL_FACTS_HPP
#define TARVISHCTL_FACTS_HPP

#include <cstddef>
#include <cstdint>

#include "sink.hpp"

namespace tarvishctl {

class Names;

// One library call as the tool saw it.
struct Call {
    const char *operation = nullptr; // the exported name
    int rc = 0;                 // the library's result
    int error = 0;              // errno after a failed call

    bool done() const { return rc == 0; }
    bool refused() const { return rc > 0; }
    bool failed() const { return rc < 0; }
};

enum class Kind : std::uint8_t {
    Unsigned,
    Signed,
    Hex,     // 0x%0*x for people, a number in JSON
    Milli,   // thousandths, written as a decimal fraction: 12.345
    Text,
    Flag,    // a boolean in JSON, its two words for people
    Bytes,   // aa:bb:cc for people and in JSON
    Numbers, // an array of unsigned numbers of one width, held elsewhere
    Outcome, // a refusal or failure in place of a value
    Record,  // facts under a label
    Inline,  // a record on one line for people: "a 1, b 2"
    Table,   // records as rows
    List,    // values
};

struct Node {
    const char *key = nullptr;   // the JSON name; none in a list or table
    const char *label = nullptr; // for people: null is the key with blanks, "" hides it
    const char *name = nullptr;  // a number's name, shown beside it and in JSON as KEY_name
    Kind kind = Kind::Unsigned;
    std::uint8_t digits = 0; // Hex: at least this many; Numbers: bytes per item
    bool hexItems = false;   // Numbers shown as 0x%08x for people
    std::uint64_t u = 0;
    std::int64_t s = 0;
    const char *text = nullptr; // Text; Flag: the word for true
    const char *no = nullptr;   // Flag: the word for false
    const void *data = nullptr; // Bytes, Numbers
    std::uint32_t count = 0;
    Call call; // Outcome
    Node *first = nullptr, *last = nullptr, *next = nullptr;
};

// The label a table has when people see it without a title line.
inline constexpr const char *untitled = "-";

// The answer being built: adds go into the innermost open record, table or
// list. A key given twice in one record is a fault of the command's code.
class Facts {
public:
    void reset();
    Node &root() { return root_; }
    const Node &root() const { return root_; }

    Node &number(const char *key, std::uint64_t v, const char *label = nullptr);
    Node &signedNumber(const char *key, std::int64_t v);
    Node &hex(const char *key, std::uint64_t v, int digits, const char *label = nullptr);
    Node &milli(const char *key, std::uint64_t thousandths);
    Node &text(const char *key, const char *v, const char *label = nullptr);
    Node &flag(const char *key, bool v, const char *yes, const char *no);
    Node &bytes(const char *key, const std::uint8_t *data, std::size_t n, const char *label = nullptr);
    // `count` numbers of `width` bytes each in host order, at `data`, which must outlive the render.
    Node &numbers(const char *key, const void *data, std::size_t count, int width, bool hex = false);
    Node &outcome(const char *key, const Call &call, const char *label = nullptr);
    // In the JSON document only: what the command line already tells people.
    Node &jsonOnly(const char *key, const char *v) { return text(key, v, ""); }

    Node &open(const char *key, Kind kind, const char *label = nullptr);
    void close();

    // Storage that lives until the next reset: a command's buffers and the
    // text it keeps. Null when the command asks for more than there is.
    void *allocate(std::size_t n);

    const char *headline = nullptr; // a first line for people only

private:
    Node &add(const char *key, Kind kind, const char *label);
    Node root_;
    Node *open_[8] = {};
    int depth_ = 0;
    std::size_t used_ = 0, bytesUsed_ = 0;
};

// Refusal codes and statuses are named as the profile names them.
class Renderer {
public:
    Renderer(Sink &out, const Names &names) : out_(out), names_(names) {}
    void json(const Node &record);
    void outcomeJson(const Call &call);
    void human(const Facts &facts);
    // One line for standard error: "OPERATION refused: code N (NAME)".
    void summary(const Call &call);

private:
    void value(const Node &v);
    void members(const Node &record);
    void humanValue(Sink &to, const Node &v);
    void record(const Node &r, int indent);
    void table(const Node &t, int indent);
    void list(const char *lead, std::size_t leadWidth, const Node &v, int indent);
    Sink &out_;
    const Names &names_;
};

// Every refusal and failure in the tree, once each: how many, into `to`.
std::size_t outcomes(const Node &root, Call *to, std::size_t max);

} // namespace tarvishctl

#endif
