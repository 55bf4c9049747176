/*
 * Parses one JSON text into a Value tree and gives objects a sorted, binary-searched member list.
 * parseDocument skips blanks, calls parseValue and rejects anything left over. parseValue
 * dispatches on the first byte: strings go to parseString, objects to parseObject, and arrays,
 * literals and numbers are handled in place. Nested arrays and objects gather their children on
 * the parser's shared pendingItems and pendingMembers stacks, truncating back to their own start
 * index when done, so one buffer serves every depth. Nesting is capped at kMaxDepth, and every
 * error throws std::runtime_error naming the reason and the byte offset.
 */
#include "windows_json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace kalto::windows_json {

namespace {

constexpr bool isBlank(unsigned char c) {
    // JSON's four blanks plus vertical tab and form feed, which the provider's answers may hold.
    return c == 0x20 || (c >= 0x09 && c <= 0x0D);
}

constexpr bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// Returns -1 for any byte that is not a hex digit; readUnit treats a negative result as an invalid
// escape.
int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Callers pass at most 0x10FFFF, the largest value a surrogate pair yields. Example: 0xE9 takes
// the two-byte branch and becomes 0xC3 0xA9.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        const char bytes[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, 2);
    } else if (cp < 0x10000) {
        const char bytes[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                               static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                               static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, 3);
    } else {
        const char bytes[4] = {
            static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, 4);
    }
}

// Unsigned byte order with a proper prefix first (what std::string's operator< gives), inlined
// because keys are short and compared often.
inline bool keyLess(const std::string& a, const std::string& b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
    const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
    for (std::size_t i = 0; i < n; ++i) {
        if (pa[i] != pb[i])
            return pa[i] < pb[i];
    }
    // Equal up to the shorter length: the shorter key sorts first, so "ab" comes before "abc".
    return a.size() < b.size();
}

// Moves the members read for one object, pending[start, end), into `out` sorted by key, keeping
// the last occurrence of a repeated key. Objects are small: the sort works on indexes so that
// each member is moved once.
void finishMembers(std::vector<Members::value_type>& pending, std::size_t start,
                   std::vector<Members::value_type>& out) {
    const std::size_t n = pending.size() - start;
    Members::value_type* entries = pending.data() + start;
    // Only strictly increasing keys keep the fast path, so a repeated key always falls through to
    // the sort and the deduplication below.
    bool sortedUnique = true;
    for (std::size_t i = 1; i < n; ++i) {
        if (!keyLess(entries[i - 1].first, entries[i].first)) {
            sortedUnique = false;
            break;
        }
    }
    if (sortedUnique) {
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(std::move(entries[i]));
        return;
    }
    // Up to 64 indexes live on the stack, so typical objects sort without allocating; larger
    // objects use the vector.
    std::uint32_t small[64];
    std::vector<std::uint32_t> large;
    std::uint32_t* order = small;
    if (n > 64) {
        large.resize(n);
        order = large.data();
    }
    for (std::size_t i = 0; i < n; ++i)
        order[i] = static_cast<std::uint32_t>(i);
    const auto less = [entries](std::uint32_t a, std::uint32_t b) {
        return keyLess(entries[a].first, entries[b].first);
    };
    // Both sorts are stable: insertion sort shifts only while strictly less, and stable_sort by
    // definition. This keeps equal keys in document order. Example: keys b, a, b at indexes 0, 1,
    // 2 sort to a(1), b(0), b(2), and deduplication keeps a(1) and b(2).
    if (n <= 64) {
        for (std::size_t i = 1; i < n; ++i) {
            const std::uint32_t moving = order[i];
            std::size_t j = i;
            while (j > 0 && less(moving, order[j - 1])) {
                order[j] = order[j - 1];
                --j;
            }
            order[j] = moving;
        }
    } else {
        std::stable_sort(order, order + n, less);
    }
    // Equal keys stand in document order: keep the last of each run.
    std::size_t kept = 0;
    // Each entry is kept only when the next sorted entry has a different key, so the last one of
    // each run survives.
    for (std::size_t i = 0; i < n; ++i) {
        if (i + 1 < n && entries[order[i]].first == entries[order[i + 1]].first)
            continue;
        order[kept++] = order[i];
    }
    out.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i)
        out.push_back(std::move(entries[order[i]]));
}

// True when one of the eight bytes is a double quote, a backslash or below 0x20: the bytes a
// string scan has to stop at. Exact as a yes/no answer.
inline bool hasSpecialByte(std::uint64_t chunk) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    // XOR with the repeated target byte turns each quote (or backslash) byte into zero, which
    // reduces both tests to the same zero-byte check.
    const std::uint64_t quote = chunk ^ (ones * '"');
    const std::uint64_t backslash = chunk ^ (ones * '\\');
    const std::uint64_t control = (chunk - ones * 0x20) & ~chunk;
    const std::uint64_t zeroQuote = (quote - ones) & ~quote;
    const std::uint64_t zeroBackslash = (backslash - ones) & ~backslash;
    return ((control | zeroQuote | zeroBackslash) & highs) != 0;
}

// Advances `position` over plain string bytes, eight at a time where possible.
inline std::size_t skipPlain(const char* data, std::size_t position, std::size_t size) {
    // On a chunk holding any special byte, the loop stops at the start of that chunk and the
    // caller's byte loop finds the exact byte. memcpy reads eight bytes without alignment
    // requirements. A tail shorter than eight bytes is also left to the caller.
    while (size - position >= 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, data + position, 8);
        if (hasSpecialByte(chunk))
            break;
        position += 8;
    }
    return position;
}

// from_chars reports overflow and underflow alike; tell them apart by the decimal exponent of the
// first significant digit, which lies far above 0 for an overflow and far below for an underflow.
double outOfRangeValue(const char* begin, const char* end) {
    // The span was already matched by parseValue, so at least one digit follows the optional sign.
    // Example: "1e400" has one integer digit (exponent 0) plus 400, giving +infinity.
    // "0.0001e-400" gives -4 from the three zeros after the point, plus -400, giving 0.0. A
    // 400-digit integer with no exponent gives 399, which is infinity.
    const char* p = begin;
    const bool negative = *p == '-';
    if (negative)
        ++p;
    std::int64_t decimalExponent = 0;
    if (*p != '0') {
        const char* digits = p;
        while (p != end && isDigit(static_cast<unsigned char>(*p)))
            ++p;
        decimalExponent = (p - digits) - 1;
    } else {
        ++p;
        if (p != end && *p == '.') {
            ++p;
            std::int64_t index = 0;
            while (p != end && *p == '0') {
                ++p;
                ++index;
            }
            decimalExponent = -(index + 1);
        }
    }
    while (p != end && *p != 'e' && *p != 'E')
        ++p;
    if (p != end) {
        ++p;
        bool negativeExponent = false;
        if (*p == '+' || *p == '-') {
            negativeExponent = *p == '-';
            ++p;
        }
        std::int64_t exponent = 0;
        for (; p != end; ++p) {
            // The exponent stops growing once it reaches a billion, so a very long exponent cannot
            // overflow the 64-bit sum; its sign is all that matters here.
            if (exponent < 1'000'000'000)
                exponent = exponent * 10 + (*p - '0');
        }
        decimalExponent += negativeExponent ? -exponent : exponent;
    }
    const double magnitude = decimalExponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

} // namespace

// ---- Members ----

Members::Members() = default;
Members::Members(const Members& other) = default;
Members::Members(Members&& other) noexcept = default;
Members& Members::operator=(const Members& other) = default;
Members& Members::operator=(Members&& other) noexcept = default;
Members::~Members() = default;

// The binary search is valid because every mutator keeps entries sorted and unique. std::string
// compares with string_view through char_traits<char>, which orders bytes as unsigned char, the
// same order keyLess uses.
Members::iterator Members::find(std::string_view key) {
    auto it = std::lower_bound(entries.begin(), entries.end(), key,
                               [](const value_type& entry, std::string_view k) { return entry.first < k; });
    return it != entries.end() && it->first == key ? it : entries.end();
}

Members::const_iterator Members::find(std::string_view key) const {
    auto it = std::lower_bound(entries.begin(), entries.end(), key,
                               [](const value_type& entry, std::string_view k) { return entry.first < k; });
    return it != entries.end() && it->first == key ? it : entries.end();
}

// Keys are unique, so the result is 0 or 1.
Members::size_type Members::count(std::string_view key) const {
    return find(key) != end() ? 1 : 0;
}

bool Members::contains(std::string_view key) const {
    return find(key) != end();
}

// A missing key throws std::out_of_range with the key in the message, unlike operator[], which
// inserts.
Value& Members::at(std::string_view key) {
    auto it = find(key);
    if (it == end())
        throw std::out_of_range("JSON object has no member " + std::string(key));
    return it->second;
}

const Value& Members::at(std::string_view key) const {
    auto it = find(key);
    if (it == end())
        throw std::out_of_range("JSON object has no member " + std::string(key));
    return it->second;
}

// A missing key is inserted at its sorted position with a default-constructed Value. Because the
// entries are a vector, this insert can invalidate references and iterators taken earlier.
Value& Members::operator[](std::string_view key) {
    auto it = std::lower_bound(entries.begin(), entries.end(), key,
                               [](const value_type& entry, std::string_view k) { return entry.first < k; });
    if (it != entries.end() && it->first == key)
        return it->second;
    return entries.emplace(it, std::string(key), Value{})->second;
}

// An existing key keeps its position and only its value is replaced, so the order stays intact.
void Members::insert_or_assign(std::string key, Value value) {
    auto it = std::lower_bound(entries.begin(), entries.end(), key,
                               [](const value_type& entry, const std::string& k) { return entry.first < k; });
    if (it != entries.end() && it->first == key)
        it->second = std::move(value);
    else
        entries.emplace(it, std::move(key), std::move(value));
}

Members::iterator Members::erase(const_iterator position) {
    return entries.erase(position);
}

Members::size_type Members::erase(std::string_view key) {
    auto it = find(key);
    if (it == end())
        return 0;
    entries.erase(it);
    return 1;
}

void Members::clear() noexcept {
    entries.clear();
}

// ---- Parser ----

void Parser::fail(const char* reason) const {
    std::string message = "JSON ";
    message += reason;
    message += " at byte ";
    message += std::to_string(position);
    throw std::runtime_error(message);
}

// Expects position on the first byte of a value, with blanks already skipped by the caller. Leaves
// position just past the value, without skipping the blanks that follow.
Value Parser::parseValue() {
    const std::string& in = *input;
    const std::size_t size = in.size();
    if (position >= size)
        fail("unexpected end of input");
    const unsigned char c = static_cast<unsigned char>(in[position]);
    switch (c) {
    case '"': {
        Value value;
        value.kind = Value::String;
        value.text = parseString();
        return value;
    }
    case '{':
        return parseObject();
    case '[': {
        // The depth limit bounds recursion through nested arrays and objects, so deeply nested
        // input fails instead of exhausting the stack.
        if (depth >= kMaxDepth)
            fail("nesting too deep");
        ++depth;
        Value value;
        value.kind = Value::Array;
        ++position;
        while (position < size && isBlank(static_cast<unsigned char>(in[position])))
            ++position;
        if (position < size && in[position] == ']') {
            ++position;
            --depth;
            return value;
        }
        // Items of enclosing arrays lie below start. Nested calls push above it and truncate back,
        // so after the loop [start, end) holds exactly this array's items.
        const std::size_t start = pendingItems.size();
        for (;;) {
            pendingItems.push_back(parseValue());
            while (position < size && isBlank(static_cast<unsigned char>(in[position])))
                ++position;
            // Input that ends inside an array is also reported as "expected ','".
            if (position >= size)
                fail("expected ','");
            const char next = in[position];
            if (next == ']') {
                ++position;
                break;
            }
            if (next != ',')
                fail("expected ','");
            // After a comma the next parseValue must find a value, so "[1,]" fails there with
            // "unexpected token".
            ++position;
            while (position < size && isBlank(static_cast<unsigned char>(in[position])))
                ++position;
        }
        value.items.reserve(pendingItems.size() - start);
        std::move(pendingItems.begin() + static_cast<std::ptrdiff_t>(start), pendingItems.end(),
                  std::back_inserter(value.items));
        pendingItems.resize(start);
        --depth;
        return value;
    }
    case 't':
    case 'f':
    case 'n': {
        // The literal is matched byte by byte, so "tru" fails. Bytes after a full match, as in
        // "trueX", are left to the caller, which then fails on them.
        const char* literal = c == 't' ? "true" : c == 'f' ? "false" : "null";
        const std::size_t length = std::strlen(literal);
        for (std::size_t i = 0; i < length; ++i) {
            if (position >= size || in[position] != literal[i])
                fail("invalid literal");
            ++position;
        }
        Value value;
        // The literal null yields a default-constructed Value.
        if (c == 'n')
            return value;
        value.kind = Value::Bool;
        value.boolean = c == 't';
        return value;
    }
    default:
        break;
    }
    // Only strict JSON numbers reach this point: a leading '+' or '.' is rejected as a token.
    if (c != '-' && !isDigit(c))
        fail("unexpected token");

    // Match the span first, convert afterwards.
    const char* data = in.data();
    const std::size_t start = position;
    bool negative = false;
    if (c == '-') {
        negative = true;
        ++position;
        if (position >= size || !isDigit(static_cast<unsigned char>(data[position])))
            fail("invalid number");
    }
    std::uint64_t mantissa = 0;
    std::size_t integerDigits = 0;
    // A leading zero ends the integer part, so "012" reads as 0 and the caller fails on the '1'
    // that remains.
    if (data[position] == '0') {
        ++position;
        integerDigits = 1;
    } else {
        while (position < size && isDigit(static_cast<unsigned char>(data[position]))) {
            // Only the first 16 digits are gathered, which cannot overflow 64 bits. The mantissa
            // is used only on the path for 15 digits or fewer, where it holds every digit.
            if (integerDigits < 16)
                mantissa = mantissa * 10 + static_cast<unsigned>(data[position] - '0');
            ++position;
            ++integerDigits;
        }
    }
    bool plainInteger = true;
    if (position < size && data[position] == '.') {
        plainInteger = false;
        ++position;
        if (position >= size || !isDigit(static_cast<unsigned char>(data[position])))
            fail("invalid number fraction");
        while (position < size && isDigit(static_cast<unsigned char>(data[position])))
            ++position;
    }
    if (position < size && (data[position] == 'e' || data[position] == 'E')) {
        plainInteger = false;
        ++position;
        if (position < size && (data[position] == '+' || data[position] == '-'))
            ++position;
        if (position >= size || !isDigit(static_cast<unsigned char>(data[position])))
            fail("invalid number exponent");
        while (position < size && isDigit(static_cast<unsigned char>(data[position])))
            ++position;
    }

    Value value;
    value.kind = Value::Number;
    // Integers of up to 15 digits are exact in a double: the common case needs no conversion.
    if (plainInteger && integerDigits <= 15) {
        const double magnitude = static_cast<double>(mantissa);
        value.number = negative ? -magnitude : magnitude;
        return value;
    }
    // from_chars ignores the process locale, whose decimal mark may be a comma.
    const char* begin = data + start;
    const char* end = data + position;
    double result = 0.0;
    // The span includes the minus sign, and the general format accepts both the fixed and the
    // exponent forms matched above.
    const auto [ptr, ec] = std::from_chars(begin, end, result, std::chars_format::general);
    // Overflow becomes plus or minus infinity and underflow becomes a signed zero, rather than an
    // error.
    if (ec == std::errc::result_out_of_range) {
        result = outOfRangeValue(begin, end);
    } else if (ec != std::errc() || ptr != end) {
        fail("invalid number");
    }
    value.number = result;
    return value;
}

// Called with position on '{'. Members are collected on pendingMembers and moved, sorted and
// deduplicated, into the new object's entries.
Value Parser::parseObject() {
    const std::string& in = *input;
    const std::size_t size = in.size();
    if (depth >= kMaxDepth)
        fail("nesting too deep");
    ++depth;
    Value value;
    value.kind = Value::Object;
    ++position;
    while (position < size && isBlank(static_cast<unsigned char>(in[position])))
        ++position;
    if (position < size && in[position] == '}') {
        ++position;
        --depth;
        return value;
    }
    // The members of the enclosing objects lie below `start`.
    const std::size_t start = pendingMembers.size();
    for (;;) {
        // The check runs at the start of every member, so "{1:2}" and a trailing comma as in
        // {"a":1,} both fail here.
        if (position >= size || in[position] != '"')
            fail("object key must be a string");
        std::string key = parseString();
        while (position < size && isBlank(static_cast<unsigned char>(in[position])))
            ++position;
        if (position >= size || in[position] != ':')
            fail("expected ':'");
        ++position;
        while (position < size && isBlank(static_cast<unsigned char>(in[position])))
            ++position;
        Value member = parseValue();
        pendingMembers.emplace_back(std::move(key), std::move(member));
        while (position < size && isBlank(static_cast<unsigned char>(in[position])))
            ++position;
        if (position >= size)
            fail("expected ','");
        const char next = in[position];
        if (next == '}') {
            ++position;
            break;
        }
        if (next != ',')
            fail("expected ','");
        ++position;
        while (position < size && isBlank(static_cast<unsigned char>(in[position])))
            ++position;
    }
    finishMembers(pendingMembers, start, value.members.entries);
    // Drops the moved-from entries, leaving the stack as the enclosing object left it.
    pendingMembers.resize(start);
    --depth;
    return value;
}

// Expects position on the opening quote and leaves it past the closing one. Control bytes below
// 0x20 are rejected. Bytes of 0x80 and above are copied as they come.
std::string Parser::parseString() {
    const std::string& in = *input;
    const std::size_t size = in.size();
    const char* data = in.data();
    if (position >= size || data[position] != '"')
        fail("expected string");
    ++position;

    // Scan the first run; a string without escapes is built in one allocation.
    std::size_t runStart = position;
    for (;;) {
        position = skipPlain(data, position, size);
        if (position >= size)
            fail("unterminated string");
        const unsigned char c = static_cast<unsigned char>(data[position]);
        if (c == '"') {
            std::string out(data + runStart, position - runStart);
            ++position;
            return out;
        }
        if (c == '\\')
            break;
        // The position advances before the control check, so the error reports the offset just
        // after the offending byte.
        ++position;
        if (c < 0x20)
            fail("control character in string");
    }

    std::string out;
    // The extra 16 bytes leave room for the first decoded escapes before the buffer has to grow.
    out.reserve(position - runStart + 16);
    for (;;) {
        // Here data[position] is a backslash or the run continues.
        out.append(data + runStart, position - runStart);
        // position is on a backslash.
        ++position;
        if (position >= size)
            fail("unfinished escape");
        const char escape = data[position];
        ++position;
        switch (escape) {
        case '"':
            out.push_back('"');
            break;
        case '/':
            out.push_back('/');
            break;
        case '\\':
            out.push_back('\\');
            break;
        case 'b':
            out.push_back('\b');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'u': {
            auto readUnit = [&]() -> std::uint32_t {
                // position is just past the u.
                if (size - position < 4)
                    fail("unfinished unicode escape");
                std::uint32_t unit = 0;
                for (int i = 0; i < 4; ++i) {
                    const int digit = hexValue(static_cast<unsigned char>(data[position]));
                    ++position;
                    if (digit < 0)
                        fail("invalid unicode escape");
                    unit = (unit << 4) | static_cast<std::uint32_t>(digit);
                }
                return unit;
            };
            const std::uint32_t unit = readUnit();
            // A low surrogate with no high surrogate before it is an error.
            if (unit >= 0xDC00 && unit <= 0xDFFF)
                fail("invalid unicode surrogate");
            if (unit >= 0xD800 && unit <= 0xDBFF && size - position >= 2 && data[position] == '\\' &&
                data[position + 1] == 'u') {
                position += 2;
                const std::uint32_t low = readUnit();
                if (low < 0xDC00 || low > 0xDFFF)
                    fail("invalid unicode surrogate");
                appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            } else {
                // A lone high surrogate is kept as its three-byte form, as the provider sends it.
                appendUtf8(out, unit);
            }
            break;
        }
        default:
            fail("invalid string escape");
        }
        // Each later run of plain bytes is scanned the same way as the first and appended when it
        // ends at an escape or at the closing quote.
        runStart = position;
        for (;;) {
            position = skipPlain(data, position, size);
            if (position >= size)
                fail("unterminated string");
            const unsigned char c = static_cast<unsigned char>(data[position]);
            if (c == '"') {
                out.append(data + runStart, position - runStart);
                ++position;
                return out;
            }
            if (c == '\\')
                break;
            ++position;
            if (c < 0x20)
                fail("control character in string");
        }
    }
}

// Example: -3.7 gives -3, 1e19 gives the int64 maximum, and -2^63 itself fits and converts
// exactly.
std::int64_t truncateToInt64(double number) noexcept {
    // NaN is the only value unequal to itself, and it maps to 0.
    if (number != number)
        return 0;
    // 2^63 is exact in a double; anything at or beyond it does not fit.
    constexpr double limit = 9223372036854775808.0;
    if (number >= limit)
        return std::numeric_limits<std::int64_t>::max();
    if (number < -limit)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(number);
}

// Leading and trailing blanks are allowed around the single value. Empty or blank-only text fails
// with "unexpected end of input".
Value parseDocument(const std::string& text) {
    Parser parser{&text, 0};
    const std::size_t size = text.size();
    while (parser.position < size && isBlank(static_cast<unsigned char>(text[parser.position])))
        ++parser.position;
    Value value = parser.parseValue();
    while (parser.position < size && isBlank(static_cast<unsigned char>(text[parser.position])))
        ++parser.position;
    if (parser.position < size)
        parser.fail("unexpected trailing data");
    return value;
}

} // namespace kalto::windows_json
