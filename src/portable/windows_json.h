#pragma once

// Strict, Qt-free JSON reader for the provider's answers. Reading only: the text is turned into a
// tree of plain `Value` records; every reading error throws std::runtime_error with the text
// "JSON <reason> at byte <offset>". Pure functions and plain records: any thread may use them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalto::windows_json {

struct Value;

// The members of one object, kept sorted by unsigned byte comparison of the keys (a proper prefix
// first) with unique keys. The depth-first key searches rely on this order, so iteration never
// follows the document. A sorted vector instead of a node-based map keeps large histories cheap to
// read; the interface follows std::map for the operations callers need.
class Members {
public:
    using value_type = std::pair<std::string, Value>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;
    using size_type = std::size_t;

    Members();
    Members(const Members& other);
    Members(Members&& other) noexcept;
    Members& operator=(const Members& other);
    Members& operator=(Members&& other) noexcept;
    ~Members();

    iterator begin() noexcept;
    iterator end() noexcept;
    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;
    size_type size() const noexcept;
    bool empty() const noexcept;

    // end() when the key is absent.
    iterator find(std::string_view key);
    const_iterator find(std::string_view key) const;
    size_type count(std::string_view key) const;
    bool contains(std::string_view key) const;
    // Throws std::out_of_range when the key is absent.
    Value& at(std::string_view key);
    const Value& at(std::string_view key) const;
    // Inserts a null value when the key is absent.
    Value& operator[](std::string_view key);
    // Stores the value under the key, replacing an earlier value of that key.
    void insert_or_assign(std::string key, Value value);
    iterator erase(const_iterator position);
    size_type erase(std::string_view key);
    void clear() noexcept;

private:
    friend struct Parser;
    std::vector<value_type> entries;
};

// One JSON value as a plain record: all members are always present; the one selected by `kind`
// carries the value and the others stay empty, zero or false. Owns its whole subtree.
struct Value {
    enum Kind : int { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

    Kind kind = Null;
    bool boolean = false;
    double number = 0.0;
    std::string text;
    std::vector<Value> items;
    Members members;
};

inline Members::iterator Members::begin() noexcept {
    return entries.begin();
}
inline Members::iterator Members::end() noexcept {
    return entries.end();
}
inline Members::const_iterator Members::begin() const noexcept {
    return entries.begin();
}
inline Members::const_iterator Members::end() const noexcept {
    return entries.end();
}
inline Members::size_type Members::size() const noexcept {
    return entries.size();
}
inline bool Members::empty() const noexcept {
    return entries.empty();
}

// Arrays and objects may nest at most this deep; a deeper document fails with
// "nesting too deep" at the opening bracket or brace that passes the bound. It keeps the recursive
// reader and the recursive searches over an accepted document far from the end of the stack.
inline constexpr std::size_t kMaxDepth = 512;

// The reading state, built by its user: `Parser{&text, 0}`. The text is not owned and must outlive
// the parser; it may hold any bytes. `depth` counts the open arrays and objects. One parser
// belongs to one thread at a time.
struct Parser {
    const std::string* input = nullptr;
    std::size_t position = 0;
    std::size_t depth = 0;
    // Scratch stacks for the members and elements of the containers still open, reused so that a
    // finished container gets one allocation of its exact size.
    std::vector<std::pair<std::string, Value>> pendingMembers = {};
    std::vector<Value> pendingItems = {};

    // Reads exactly one value at `position` (no whitespace skipped before it) and leaves
    // `position` on the first byte after it.
    Value parseValue();
    // `position` on the opening brace.
    Value parseObject();
    // `position` on the opening double quote; returns the decoded bytes.
    std::string parseString();
    // Throws std::runtime_error("JSON " + reason + " at byte " + position).
    [[noreturn]] void fail(const char* reason) const;
};

// A number as a signed 64-bit integer, truncated toward zero. Infinities and values beyond the
// range clamp to its ends and NaN gives 0, so loosely typed answers never reach undefined behaviour.
std::int64_t truncateToInt64(double number) noexcept;

// Reads the whole text: blanks around one value allowed, anything else after it fails with
// "unexpected trailing data".
Value parseDocument(const std::string& text);

} // namespace kalto::windows_json
