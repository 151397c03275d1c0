// The strict JSON reader: nlohmann's SAX parser feeding our own document.
//
// nlohmann's lexer pulls bytes through an input iterator; ours counts them, so
// that at every SAX event we know how many bytes the parser has taken. From
// that count, and the text itself, each value gets the line and column of its
// last character. The lexer reads one byte past the end of a number (and
// gives it back); number events therefore re-measure the number from the
// text instead of trusting the count.
#include "utils/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <new>

#include <nlohmann/json.hpp>

namespace nimbrel_endpoint_cli::utils::json {

namespace {

// Input iterator over the text that tells a shared counter how many bytes
// the parser has taken.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    // `consumed` may be null: parse_with gives the end iterator no counter, so only the iterator
    // that walks the text counts.
    CountingIterator(const char* p, std::size_t* consumed) : p_(p), consumed_(consumed) {}

    // Reading a byte does not count it; only stepping past it does, so peeking twice at the same
    // byte leaves the count right.
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        ++p_;
        if (consumed_ != nullptr) ++*consumed_;
        return *this;
    }
    // Goes through the prefix form so that a step is counted once. The returned copy shares the
    // same counter.
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    // Compares positions only, which lets the counting iterator meet the end iterator that has no
    // counter.
    bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
    bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

private:
    const char* p_ = nullptr;
    std::size_t* consumed_ = nullptr;
};

// Turns byte counts into line and column. Queries come in non-decreasing
// order almost always; a query behind the cursor restarts from the front.
class Locator {
public:
    // Keeps a view, so the text must outlive the Locator.
    explicit Locator(std::string_view text) : text_(text) {}

    // Position after `n` bytes have been taken: the line of the last byte
    // taken and its 1-based column (column 0 right after a line feed, or at
    // the very start).
    Position after(std::size_t n) {
        // An offset past the end is clamped, so a caller may ask for the position of a byte beyond
        // the last one.
        if (n > text_.size()) n = text_.size();
        // The scan only moves forward; without this reset an earlier offset would be reported with
        // a later line, and `n - line_start_` could wrap around.
        if (n < offset_) {
            offset_ = 0;
            line_ = 1;
            line_start_ = 0;
        }
        for (; offset_ < n; ++offset_) {
            if (text_[offset_] == '\n') {
                ++line_;
                line_start_ = offset_ + 1;
            }
        }
        Position p;
        p.line = static_cast<std::uint32_t>(std::min<std::size_t>(line_, UINT32_MAX));
        // The column counts bytes, not characters, so a two-byte UTF-8 character moves it by two.
        p.column = static_cast<std::uint32_t>(std::min<std::size_t>(n - line_start_, UINT32_MAX));
        return p;
    }

private:
    std::string_view text_;
    std::size_t offset_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the JSON number that starts at `start` (the text was already
// accepted by the lexer, so only the grammar's shape matters).
std::size_t number_end(std::string_view text, std::size_t i) {
    // Returns the offset just after the number, not a count: for "-12.5e3," with `i` at 0 the
    // result is 7, the offset of the comma.
    const std::size_t n = text.size();
    if (i < n && text[i] == '-') ++i;
    // A leading zero stands alone in JSON. "01" therefore ends after the zero, and parse_with then
    // reports the 1 as a trailing character.
    if (i < n && text[i] == '0') {
        ++i;
    } else {
        while (i < n && is_digit(text[i])) ++i;
    }
    // The point belongs to the number only when a digit follows it.
    if (i + 1 < n && text[i] == '.' && is_digit(text[i + 1])) {
        ++i;
        while (i < n && is_digit(text[i])) ++i;
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        // Looks ahead with `j` and moves `i` only once a digit is found, so a bare "e" or "e+" is
        // left outside the number.
        std::size_t j = i + 1;
        if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < n && is_digit(text[j])) {
            i = j;
            while (i < n && is_digit(text[i])) ++i;
        }
    }
    return i;
}

using sax_json = nlohmann::json;

// Receives the parser's events and builds the tree. Each open container that is being kept has a
// Frame on `stack_`; a finished value goes through place() into the top frame, or into `root_`
// when none is open. A handler that returns false stops the parse, and `error_` then says why.
// Parts left out by a filter never get a Frame: `skip_next_` and `skip_depth_` track them instead.
class Builder {
public:
    // `consumed` counts from the first byte given to the parser, so `base` is added to get offsets
    // in the whole text. The counter is read again at each event and must outlive the Builder.
    Builder(std::string_view text, std::size_t base, const std::size_t* consumed)
        : text_(text), base_(base), consumed_(consumed), locator_(text), cursor_(base) {}

    // Reading only some members of the top-level object: the values of
    // other members, and the contents of a top-level value that is not an
    // object, go by without being built; the values built for the wanted
    // members count against `max_values`.
    void set_filter(std::span<const std::string_view> keys, DuplicateKeys duplicates, std::size_t max_values) {
        // Must be called before parsing starts. Without it the whole document is built and no
        // value limit applies.
        filter_ = keys;
        filtering_ = true;
        duplicates_ = duplicates;
        max_values_ = max_values;
    }
    // The wanted members are those whose key `want` accepts.
    void set_predicate(const std::function<bool(std::string_view)>* want) { predicate_ = want; }

    // SAX interface.
    bool null() { return scalar([&] { return leaf(Value::make_null(), token_end()); }); }
    // The value is built inside the lambda, so a skipped scalar is never constructed.
    bool boolean(bool b) { return scalar([&] { return leaf(Value::make_bool(b), token_end()); }); }
    // Called for integers with a minus sign; the others arrive through number_unsigned. Number
    // handlers use skip_scalar() directly, because scalar() would move `cursor_` to the parser's
    // count, which may be one byte past the number. A skipped number may leave `cursor_` behind,
    // since a key or a closing bracket sets it again before the next number that is kept.
    bool number_integer(sax_json::number_integer_t i) {
        if (skip_scalar()) return true;
        // Only "-0" reaches here with 0: it is no negative integer.
        Value v = i == 0 ? Value::make_float(-0.0) : Value::make_int(i);
        return leaf(std::move(v), number_token_end());
    }
    bool number_unsigned(sax_json::number_unsigned_t u) {
        if (skip_scalar()) return true;
        return leaf(Value::make_uint(u), number_token_end());
    }
    // Integers too large for 64 bits also arrive here, as nlohmann falls back to a double for
    // them. Numbers too large for a double come as parse_error with id 406 instead.
    bool number_float(sax_json::number_float_t d, const std::string&) {
        if (skip_scalar()) return true;
        return leaf(Value::make_float(d), number_token_end());
    }
    // The parser hands over its own buffer, which may be moved from. The count includes the
    // closing quote, so that quote is the value's last character.
    bool string(std::string& s) { return scalar([&] { return leaf(Value::make_string(std::move(s)), token_end()); }); }
    bool binary(sax_json::binary_t&) { return fail("unexpected binary value", token_end()); }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool key(std::string& k) {
        // Keys inside a skipped value must not touch the top frame, which belongs to an outer
        // object. Under a skipped top-level array there is no frame at all, so `stack_.back()`
        // below would be invalid.
        if (skip_depth_ > 0) return true;
        Frame& f = stack_.back();
        // A single frame means the key belongs to the top-level object. Keys deeper inside a
        // wanted value are not filtered, and repeated ones there are all kept.
        if (filtering_ && stack_.size() == 1) {
            const Position at_key = locator_.after(token_end());
            cursor_ = token_end();
            if (!wanted(k)) {
                skip_next_ = true;
                return true;
            }
            // Every policy below leaves at most one member per key, so the search can find no more
            // than one.
            Member* before = nullptr;
            for (Member& m : f.members) {
                if (m.key == k) before = &m;
            }
            if (before != nullptr) {
                switch (duplicates_) {
                    case DuplicateKeys::Refuse:
                        // The position is the end of the second key, not of the first.
                        if (!error_) error_ = duplicate_field(k, at_key);
                        return false;
                    case DuplicateKeys::KeepFirst:
                        skip_next_ = true;
                        return true;
                    case DuplicateKeys::KeepLast:
                        // The earlier member goes and the new one is appended, so order can
                        // change: with all keys wanted, {"a":1,"b":2,"a":3} yields b, then a. The
                        // dropped value still counts against `max_values_`.
                        f.members.erase(f.members.begin() + (before - f.members.data()));
                        break;
                }
            }
            // The key waits in the frame until place() pairs it with its value.
            f.key = std::move(k);
            f.key_end = at_key;
            return true;
        }
        f.key = std::move(k);
        f.key_end = locator_.after(token_end());
        // number_token_end() starts its search here, just before the colon.
        cursor_ = token_end();
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (!error_) error_ = classify(ex);
        return false;
    }

    bool failed() const { return error_.has_value(); }
    // The fallback covers a parse that stopped without any handler recording a reason.
    Error take_error() { return error_ ? std::move(*error_) : Error("invalid JSON" + at(locator_.after(taken()))); }
    bool has_root() const { return root_.has_value(); }
    // Call only when has_root() is true; the optional is dereferenced unchecked, and the root is
    // moved out.
    Value take_root() { return std::move(*root_); }
    // Offset in the text right after the root value.
    std::size_t root_end() const { return root_end_; }
    Locator& locator() { return locator_; }
    std::size_t taken() const { return base_ + *consumed_; }

private:
    // A container still being filled. `object` decides which of `items` and `members` is used;
    // `key` and `key_end` hold the latest key until its value is complete.
    struct Frame {
        bool object = false;
        std::vector<Value> items;
        std::vector<Member> members;
        std::string key;
        Position key_end;
    };

    // Right for every token except numbers, since strings, literals and brackets end on the last
    // byte the lexer took.
    std::size_t token_end() const { return taken(); }

    std::size_t number_token_end() const {
        // Finds the number again from the end of the previous token: blanks, at most one
        // separator, blanks, then the number. In `{"a": 12, "b": 3}` the key ends at offset 4, the
        // colon is passed, the number starts at 6 and the result is 8, while the parser has
        // already taken the comma and stands at 9. It depends on `cursor_` being current, which is
        // why key(), open(), close() and place() update it.
        std::size_t i = cursor_;
        while (i < text_.size() && is_ws(text_[i])) ++i;
        if (i < text_.size() && (text_[i] == ',' || text_[i] == ':')) {
            ++i;
            while (i < text_.size() && is_ws(text_[i])) ++i;
        }
        return number_end(text_, i);
    }

    bool fail(std::string what, std::size_t offset) {
        // The first error is kept; later ones do not replace it.
        if (!error_) error_ = Error(what + at(locator_.after(offset)));
        return false;
    }

    bool wanted(std::string_view k) const {
        // When a predicate is set, the key list is not consulted at all.
        if (predicate_ != nullptr) return (*predicate_)(k);
        for (std::string_view w : filter_) {
            if (w == k) return true;
        }
        return false;
    }

    // A scalar event: dropped when it is a value being skipped.
    template <class Build>
    bool scalar(Build&& build) {
        if (skip_scalar()) {
            cursor_ = token_end();
            return true;
        }
        return build();
    }

    bool skip_scalar() {
        // The depth is tested first, so values inside a skipped container leave `skip_next_`
        // alone. `skip_next_` covers exactly one value and is cleared on use; otherwise the
        // following member would be lost too.
        if (skip_depth_ > 0) return true;
        if (skip_next_) {
            skip_next_ = false;
            return true;
        }
        return false;
    }

    bool open(bool object) {
        // Skipped levels count as well as built ones, so nesting is limited even in parts of the
        // document that are not kept.
        const std::size_t depth = stack_.size() + skip_depth_;
        if (depth >= static_cast<std::size_t>(kMaxDepth)) {
            return fail("recursion limit exceeded", token_end());
        }
        if (skip_depth_ > 0 || skip_next_) {
            // The pending skip becomes a depth here: each container opened inside adds one, and
            // each close() takes one off.
            skip_next_ = false;
            ++skip_depth_;
            return true;
        }
        if (filtering_ && stack_.empty() && !object) {
            // A top-level array: only its shape matters to the caller.
            skip_depth_ = 1;
            // Tells close() to make a root for this array, since no Frame was pushed that could
            // become one.
            root_array_skipped_ = true;
            return true;
        }
        // The top-level object itself is not one of the wanted values.
        if (!stack_.empty() && !count_value()) return false;
        Frame f;
        f.object = object;
        stack_.push_back(std::move(f));
        // A number that comes first in the container is searched for from just after the bracket.
        cursor_ = token_end();
        return true;
    }

    bool close() {
        // Skipped containers have no Frame, so popping one here would close an outer container
        // that is still being filled.
        if (skip_depth_ > 0) {
            cursor_ = token_end();
            // For `[1,[2]]` under a filter the depth runs 1, 2, 1, 0; at 0 the root becomes an
            // empty array that still carries the real end position.
            if (--skip_depth_ == 0 && root_array_skipped_ && stack_.empty()) {
                root_array_skipped_ = false;
                Value shell = Value::make_array({});
                shell.set_end(locator_.after(token_end()));
                root_ = std::move(shell);
                root_end_ = token_end();
            }
            return true;
        }
        // The frame leaves the stack before place() runs, so that the finished value lands in its
        // parent and not in itself.
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        Value v = f.object ? Value::make_object(std::move(f.members)) : Value::make_array(std::move(f.items));
        // Closing a container builds no new value (open() counted it).
        return place(std::move(v), token_end());
    }

    bool count_value() {
        if (!filtering_) return true;
        // With a limit of 2 the third value fails. Containers are counted when opened, so an
        // oversized document is refused before their contents are built.
        if (++values_ > max_values_) return fail("document too large", token_end());
        return true;
    }

    bool leaf(Value v, std::size_t end_offset) {
        if (!count_value()) return false;
        return place(std::move(v), end_offset);
    }

    bool place(Value v, std::size_t end_offset) {
        // All kept values pass through here, which is where each gets its end position and where
        // `cursor_` moves past it.
        v.set_end(locator_.after(end_offset));
        cursor_ = end_offset;
        if (stack_.empty()) {
            root_ = std::move(v);
            root_end_ = end_offset;
            return true;
        }
        Frame& f = stack_.back();
        if (f.object) {
            f.members.push_back(Member{std::move(f.key), f.key_end, std::move(v)});
            // A moved-from string has an unspecified content; clearing it gives the frame a known
            // state before the next key.
            f.key.clear();
        } else {
            f.items.push_back(std::move(v));
        }
        return true;
    }

    // The last non-blank byte before the offending token.
    char byte_before_token(std::size_t token_len) const {
        // `token_len` is the number of bytes the parser took for the offending token: 1 for a
        // bracket, 0 at end of input. For `[1,]` four bytes are taken, the search starts before
        // the bracket and returns the comma. When nothing precedes the token, the result is '\0'.
        std::size_t end = taken();
        std::size_t i = end >= token_len ? end - token_len : 0;
        while (i > 0 && is_ws(text_[i - 1])) --i;
        return i > 0 ? text_[i - 1] : '\0';
    }

    // Translates nlohmann's exception into this reader's wording. The tests match fragments of the
    // library's message text, so they must stay in step with the wording of the nlohmann version
    // in use.
    Error classify(const nlohmann::detail::exception& ex) {
        const std::string what = ex.what();
        const Position pos = locator_.after(taken());
        auto has = [&](const char* s) { return what.find(s) != std::string::npos; };
        std::string msg;
        if (ex.id == 406) {
            msg = "number out of range";
        } else if (has("; last read:")) {
            if (has("missing closing quote")) {
                msg = "EOF while parsing a string";
            } else if (has("control character")) {
                msg = "control character (\\u0000-\\u001F) found while parsing a string";
            } else if (has("ill-formed UTF-8")) {
                msg = "invalid unicode code point";
            } else if (has("must be followed by 4 hex digits") || has("forbidden character after backslash")) {
                msg = "invalid escape";
            } else if (has("U+D800..U+DBFF must be followed")) {
                msg = "lone leading surrogate in hex escape";
            } else if (has("U+DC00..U+DFFF must follow")) {
                msg = "invalid unicode code point";
            } else if (has("invalid number")) {
                msg = "invalid number";
            } else if (has("invalid literal")) {
                // A literal that starts like true, false or null but goes wrong.
                std::size_t i = std::min(taken(), text_.size());
                // Steps back to the byte that broke the literal, then over the lower-case letters
                // before it. For `trux` four bytes are taken, the walk ends at the "t", and the
                // message is "expected ident"; for `xyz` it finds "x" and says "expected value".
                if (i > 0) --i;
                while (i > 0 && text_[i - 1] >= 'a' && text_[i - 1] <= 'z') --i;
                const char c = i < text_.size() ? text_[i] : '\0';
                msg = (c == 't' || c == 'f' || c == 'n') ? "expected ident" : "expected value";
            } else if (has("invalid BOM")) {
                // Returns directly because the error belongs at the first byte of the broken mark,
                // not at `pos`, where the lexer gave up.
                return Error("expected value" + at(locator_.after(base_ > 0 ? base_ + 1 : 1)));
            } else {
                msg = "expected value";
            }
        } else if (has("unexpected end of input")) {
            if (has("while parsing value")) {
                // End of input takes no byte, hence length 0. `[` alone gives the list message,
                // while `{"a":` and `[1,` give the value message.
                msg = byte_before_token(0) == '[' ? "EOF while parsing a list" : "EOF while parsing a value";
            } else if (has("while parsing array")) {
                msg = "EOF while parsing a list";
            } else {
                msg = "EOF while parsing an object";
            }
        } else if (has("while parsing object key")) {
            // `{"a":1,}` has a comma before the brace and is a trailing comma; `{1:2}` fails on
            // the key itself.
            msg = (has("unexpected '}'") && byte_before_token(1) == ',') ? "trailing comma" : "key must be a string";
        } else if (has("while parsing object separator")) {
            msg = "expected `:`";
        } else if (has("while parsing array")) {
            msg = "expected `,` or `]`";
        } else if (has("while parsing object")) {
            // Must come after the tests for "object key" and "object separator", because this
            // shorter text is contained in both.
            msg = "expected `,` or `}`";
        } else {
            const bool closer = has("unexpected ']'") || has("unexpected '}'");
            // The same comma test for a closing bracket where a value was due, as in `[1,]`.
            msg = (closer && byte_before_token(1) == ',') ? "trailing comma" : "expected value";
        }
        return Error(msg + at(pos));
    }

    std::string_view text_;
    std::size_t base_;
    // Points at the counter in parse_with that the iterator advances during the parse.
    const std::size_t* consumed_;
    Locator locator_;
    std::vector<Frame> stack_;
    std::optional<Value> root_;
    std::size_t root_end_ = 0;
    std::size_t cursor_;  // offset right after the last token reported
    std::optional<Error> error_;

    bool filtering_ = false;
    std::span<const std::string_view> filter_;
    const std::function<bool(std::string_view)>* predicate_ = nullptr;
    DuplicateKeys duplicates_ = DuplicateKeys::Refuse;
    std::size_t max_values_ = 0;
    // Only ever rises, and only while filtering.
    std::size_t values_ = 0;
    std::size_t skip_depth_ = 0;   // levels of a skipped value still open
    bool skip_next_ = false;       // the next value is skipped
    bool root_array_skipped_ = false;
};

std::string format_double(double d) {
    // NaN and infinities are handled first; their text has no point or exponent and would
    // otherwise get ".0" appended.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, r.ptr);
    // to_chars writes the shortest text that reads back as the same double, so 2.0 comes out as
    // "2". The suffix keeps it recognisable as a float; 1e+30 already has an exponent and stays as
    // it is.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992. Other kinds give
// 0, which looks like a real zero, so check the kind first.
double Value::as_double() const {
    switch (kind_) {
        case Kind::Int: return static_cast<double>(i_);
        case Kind::Uint: return static_cast<double>(u_);
        case Kind::Float: return d_;
        default: return 0;
    }
}

// A linear search that returns the first match, which matters because parse() keeps repeated keys.
// The pointer refers into this value and is valid only while its members stay unchanged; null
// means the key is absent.
const Value* Value::find(std::string_view key) const {
    for (const Member& m : members_) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

std::string Value::describe() const {
    switch (kind_) {
        case Kind::Null: return "null";
        case Kind::Bool: return b_ ? "boolean `true`" : "boolean `false`";
        case Kind::Int: return "integer `" + std::to_string(i_) + "`";
        case Kind::Uint: return "integer `" + std::to_string(u_) + "`";
        case Kind::Float: return "floating point `" + format_double(d_) + "`";
        case Kind::String: {
            // Quoted like a debug string, so that control characters stay visible.
            std::string out = "string \"";
            // The unsigned type matters: as a signed char, bytes of UTF-8 text would be negative,
            // fall under the `< 0x20` test and be escaped.
            for (unsigned char c : s_) {
                if (c == '"' || c == '\\') {
                    out += '\\';
                    out += static_cast<char>(c);
                } else if (c == '\n') {
                    out += "\\n";
                } else if (c == '\r') {
                    out += "\\r";
                } else if (c == '\t') {
                    out += "\\t";
                } else if (c == 0) {
                    out += "\\0";
                } else if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
            }
            out += '"';
            return out;
        }
        // Containers are named by kind only, which keeps error messages short whatever they hold.
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

Value Value::make_null() { return Value(); }
Value Value::make_bool(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.b_ = b;
    return v;
}
// Does not turn a non-negative number into Uint. Readers such as take_optional_u32 treat Int as
// out of range, so build non-negative integers with make_uint.
Value Value::make_int(std::int64_t i) {
    Value v;
    v.kind_ = Kind::Int;
    v.i_ = i;
    return v;
}
Value Value::make_uint(std::uint64_t u) {
    Value v;
    v.kind_ = Kind::Uint;
    v.u_ = u;
    return v;
}
Value Value::make_float(double d) {
    Value v;
    v.kind_ = Kind::Float;
    v.d_ = d;
    return v;
}
Value Value::make_string(std::string s) {
    Value v;
    v.kind_ = Kind::String;
    v.s_ = std::move(s);
    return v;
}
Value Value::make_array(std::vector<Value> items) {
    Value v;
    v.kind_ = Kind::Array;
    v.items_ = std::move(items);
    return v;
}
// Takes the members as given, without looking for repeated keys. As with the other factories, the
// end position is set separately through set_end().
Value Value::make_object(std::vector<Member> members) {
    Value v;
    v.kind_ = Kind::Object;
    v.members_ = std::move(members);
    return v;
}

namespace {

// Holds views and a pointer, no copies; the keys and the predicate must live until parse_with
// returns.
struct Filter {
    std::span<const std::string_view> keys;
    DuplicateKeys duplicates;
    std::size_t max_values;
    const std::function<bool(std::string_view)>* want = nullptr;  // instead of `keys`
};

Result<Value> parse_with(std::string_view text, const ParseOptions& options, const Filter* filter) {
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    std::size_t base = 0;
    if (text.substr(0, 3) == kBom) {
        if (!options.allow_bom) {
            Locator loc(text);
            return Error("expected value" + at(loc.after(1)));
        }
        base = 3;
        // nlohmann's lexer skips a mark at the start of what it is given:
        // a second one must not pass as the value's start.
        if (text.substr(base, 3) == kBom) {
            Locator loc(text);
            return Error("expected value" + at(loc.after(base + 1)));
        }
    }
    // Shared by the iterator, which raises it, and the builder, which reads it; it has to outlive
    // both.
    std::size_t consumed = 0;
    Builder builder(text, base, &consumed);
    if (filter != nullptr) {
        builder.set_filter(filter->keys, filter->duplicates, filter->max_values);
        builder.set_predicate(filter->want);
    }
    // Exceptions from the parser, from allocation or from the caller's predicate are turned into
    // an Error here, so callers need to handle only the Result.
    try {
        const char* begin = text.data() + base;
        const char* end = text.data() + text.size();
        // Non-strict mode ends the parse after the root value and leaves the rest of the text to
        // the check below, which `allow_trailing` can turn off.
        const bool ok = sax_json::sax_parse(CountingIterator(begin, &consumed), CountingIterator(end, nullptr),
                                            &builder, nlohmann::json::input_format_t::json,
                                            /*strict=*/false, /*ignore_comments=*/false);
        // Also guards take_root(), which needs a root to be present.
        if (!ok || builder.failed() || !builder.has_root()) return builder.take_error();
    } catch (const std::bad_alloc&) {
        return Error("out of memory while parsing JSON");
    } catch (const std::exception& e) {
        return Error(std::string("invalid JSON: ") + e.what());
    }
    if (!options.allow_trailing) {
        // Starts from the measured end of the root, not from the parser's count, which may already
        // include a byte after a top-level number. For `12 x` the root ends at 2, the blank is
        // passed, and the error names column 4.
        std::size_t i = builder.root_end();
        while (i < text.size() && is_ws(text[i])) ++i;
        if (i < text.size()) return Error("trailing characters" + at(builder.locator().after(i + 1)));
    }
    return builder.take_root();
}

}  // namespace

// Without a filter the whole tree is built, repeated keys are kept, and the number of values is
// not limited.
Result<Value> parse(std::string_view text, ParseOptions options) { return parse_with(text, options, nullptr); }

Result<TopMembers> read_top_members(std::string_view text, std::span<const std::string_view> keys,
                                    MemberOptions options) {
    const Filter filter{keys, options.duplicates, options.max_values};
    ParseOptions parse_options;
    parse_options.allow_trailing = options.allow_trailing;
    parse_options.allow_bom = options.allow_bom;
    auto root = parse_with(text, parse_options, &filter);
    if (!root.ok()) return std::move(root).error();
    TopMembers out;
    // One slot per requested key, in the order of `keys` and not of the document; a slot stays
    // empty when its key is absent.
    out.members.resize(keys.size());
    Value v = std::move(root).value();
    // A top-level value that is no object is still a success: a scalar is returned whole, an array
    // as an empty one.
    if (!v.is_object()) {
        out.root = std::move(v);
        return out;
    }
    out.is_object = true;
    Value shell = Value::make_object({});
    // The empty object keeps the original end position, so the caller can still report a missing
    // field there.
    shell.set_end(v.end());
    for (Member& m : v.take_members()) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == m.key && !out.members[i]) {
                out.members[i] = std::move(m);
                // `m` has been moved from, so it must not be compared with the remaining keys.
                break;
            }
        }
    }
    out.root = std::move(shell);
    return out;
}

// Moves the members out and leaves the other fields, such as the kind and the end position, as
// they were.
std::vector<Member> Value::take_members() { return std::move(members_); }

Result<MatchedMembers> read_top_members_where(std::string_view text, const std::function<bool(std::string_view)>& want,
                                              MemberOptions options) {
    // No key list is needed, as the predicate takes its place. `want` is borrowed for the length
    // of this call.
    const Filter filter{{}, options.duplicates, options.max_values, &want};
    ParseOptions parse_options;
    parse_options.allow_trailing = options.allow_trailing;
    parse_options.allow_bom = options.allow_bom;
    auto root = parse_with(text, parse_options, &filter);
    if (!root.ok()) return std::move(root).error();
    MatchedMembers out;
    Value v = std::move(root).value();
    // A top-level value that is no object gives an empty result, not an error.
    if (!v.is_object()) return out;
    out.is_object = true;
    // Members come in the order the builder kept them, without slots for absent keys.
    out.members = v.take_members();
    return out;
}

// Begins with a blank so that it can be appended straight to a message.
std::string at(Position p) {
    return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

Error missing_field(std::string_view name, Position p) {
    return Error("missing field `" + std::string(name) + "`" + at(p));
}

Error duplicate_field(std::string_view name, Position p) {
    return Error("duplicate field `" + std::string(name) + "`" + at(p));
}

// The wording depends on the number of choices: two give "expected `a` or `b`", three or more give
// "expected one of `a`, `b`, `c`".
Error unknown_variant(std::string_view got, const std::vector<std::string_view>& expected, Position p) {
    std::string msg = "unknown variant `" + std::string(got) + "`, ";
    if (expected.empty()) {
        msg += "there are no variants";
    } else if (expected.size() == 1) {
        msg += "expected `" + std::string(expected[0]) + "`";
    } else if (expected.size() == 2) {
        msg += "expected `" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
    } else {
        msg += "expected one of ";
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (i > 0) msg += ", ";
            msg += "`" + std::string(expected[i]) + "`";
        }
    }
    return Error(msg + at(p));
}

// For a value of the wrong kind, for instance: invalid type: integer `5`, expected a string. The
// position is the end of the value.
Error invalid_type(const Value& got, std::string_view expected) {
    return Error("invalid type: " + got.describe() + ", expected " + std::string(expected) + at(got.end()));
}

// For a value of an acceptable kind whose content does not fit, such as a number outside the
// range.
Error invalid_value(const Value& got, std::string_view expected) {
    return Error("invalid value: " + got.describe() + ", expected " + std::string(expected) + at(got.end()));
}

Result<std::string> read_string(const Value& v) {
    // Nothing is converted: a number or a boolean is refused, not turned into text.
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.as_string();
}

Result<bool> read_bool(const Value& v) {
    if (!v.is_bool()) return invalid_type(v, "a boolean");
    return v.as_bool();
}

Result<std::vector<std::string>> read_string_list(const Value& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.items().size());
    for (const Value& item : v.items()) {
        // One wrong item fails the whole list, and the error points at that item and not at the
        // list.
        if (!item.is_string()) return invalid_type(item, "a string");
        out.push_back(item.as_string());
    }
    return out;
}

Result<std::optional<std::string>> read_optional_string(const Value& v) {
    // Null is a successful read of "no text"; any other kind that is not a string is an error.
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return invalid_type(v, "a string");
    return std::optional<std::string>(v.as_string());
}

namespace {

// The largest size_t, which cannot be a real index into a key list.
constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

// The member walk of both record-reader forms: find(key) gives the index of
// a known key or kNoField; mark(index) records it and tells whether it had
// been seen before; take(index, value) reads it.
template <class Find, class Mark, class Take>
Status walk_fields(const Value& object, Find&& find, Mark&& mark, Take&& take) {
    // Goes through the members in document order and stops at the first failure. Values taken
    // before that point stay written, so the caller's target may be partly filled after an error.
    for (const Member& m : object.members()) {
        const std::size_t index = find(m.key);
        // Unknown keys are ignored, even when they appear twice.
        if (index == kNoField) continue;
        // The mark comes before the read, so a repeated key is refused before its value can
        // overwrite the first one.
        if (mark(index)) return duplicate_field(m.key, m.key_end);
        Status st = take(index, m.value);
        if (!st.ok()) return st;
    }
    return ok_status();
}

}  // namespace

Status visit_fields(const Value& object, const std::vector<std::string_view>& keys, std::vector<bool>& seen,
                    const std::function<Status(std::size_t index, const Value& value)>& on_field) {
    // Clears whatever the caller left in `seen`. After a successful return it shows which keys
    // were present, so missing ones can be found; no key is required here.
    seen.assign(keys.size(), false);
    return walk_fields(
        object,
        [&keys](std::string_view key) {
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (keys[i] == key) return i;
            }
            return kNoField;
        },
        [&seen](std::size_t i) {
            const bool before = seen[i];
            seen[i] = true;
            return before;
        },
        on_field);
}

Result<std::size_t> read_enum_index(const Value& v, std::span<const std::string_view> names,
                                    std::string_view enum_name) {
    if (!v.is_string()) return invalid_type(v, "enum " + std::string(enum_name));
    // The comparison is exact, including case. With the names "a" and "b", the text "b" gives 1.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == v.as_string()) return i;
    }
    return unknown_variant(v.as_string(), {names.begin(), names.end()}, v.end());
}

Status read_fields(const Value& object, std::span<const FieldRule> rules) {
    // One bit per rule, which avoids an allocation but limits a table to 64 rules.
    std::uint64_t seen = 0;
    Status st = walk_fields(
        object,
        [rules](std::string_view key) {
            // The bound keeps the index below the width of `seen`; shifting by 64 or more would be
            // undefined.
            for (std::size_t i = 0; i < rules.size() && i < 64; ++i) {
                if (rules[i].key == key) return i;
            }
            return kNoField;
        },
        [&seen](std::size_t i) {
            const std::uint64_t bit = std::uint64_t{1} << i;
            const bool before = (seen & bit) != 0;
            seen |= bit;
            return before;
        },
        [rules](std::size_t i, const Value& value) { return rules[i].take(value); });
    if (!st.ok()) return st;
    // Runs only after the walk has succeeded, so a wrong type or a repeated key is reported before
    // a missing field. Of several missing fields, the first in rule order is named. An absent
    // optional field never reaches its `take`, and its target keeps the value it had.
    for (std::size_t i = 0; i < rules.size() && i < 64; ++i) {
        if (rules[i].required && (seen & (std::uint64_t{1} << i)) == 0) {
            return missing_field(rules[i].key, object.end());
        }
    }
    return ok_status();
}

namespace {
template <class T, class Read>
Status take(T& out, const Value& v, Read read) {
    auto r = read(v);
    if (!r) return r.error();
    // The target is written only after a successful read; on an error it keeps its former value.
    out = std::move(*r);
    return ok_status();
}
}  // namespace

Status take_text(std::string& out, const Value& v) { return take(out, v, read_string); }
// A null in the document overwrites the target with an empty optional, unlike an absent field,
// which leaves it alone.
Status take_optional(std::optional<std::string>& out, const Value& v) { return take(out, v, read_optional_string); }
Status take_list(std::vector<std::string>& out, const Value& v) { return take(out, v, read_string_list); }
Status take_bool(bool& out, const Value& v) { return take(out, v, read_bool); }

Status take_optional_u32(std::optional<std::uint32_t>& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            out.reset();
            return ok_status();
        case Value::Kind::Uint:
            // 4294967295 is accepted; 4294967296 is refused as an invalid value.
            if (v.as_uint() > std::numeric_limits<std::uint32_t>::max()) return invalid_value(v, "u32");
            out = static_cast<std::uint32_t>(v.as_uint());
            return ok_status();
        case Value::Kind::Int:
            // The parser produces Int only for negative numbers, so this is a range error and not
            // a type error.
            return invalid_value(v, "u32");
        // Floats end here even when they are whole, such as 1.0, and so does "-0", which the
        // builder stores as a float.
        default:
            return invalid_type(v, "u32");
    }
}

std::string dump_compact(const nlohmann::ordered_json& j) {
    try {
        // An indent of -1 puts everything on one line. Non-ASCII text is written as UTF-8, and
        // invalid bytes become the replacement character instead of raising an exception.
        return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception&) {
        // An empty result means failure, since even a null value is written as four characters.
        return {};
    }
}

std::string dump_indented(const nlohmann::ordered_json& j) {
    try {
        // Differs from dump_compact only in its line breaks and the two-blank indent per level.
        return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace nimbrel_endpoint_cli::utils::json
