// A streaming JSON writer that gives the same text as nlohmann's dump() (the
// compact layout) and dump(2) (the indented one) with ensure_ascii off and
// invalid UTF-8 replaced, without building a document first; only doubles
// are written in a shorter form of their own (see number). Used for the
// large lists of the envelope and the scan cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nimbrel_endpoint_cli::utils::json {

class Writer {
public:
    // indent < 0: compact; otherwise that many spaces per level.
    Writer(std::string& out, int indent) : out_(out), indent_(indent) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view k);
    void string(std::string_view s);
    void boolean(bool b);
    void null();
    void number(std::uint64_t n);
    // The shortest decimal form that identifies the value ("4.25", "100.0",
    // "1e-7"); a value that is not finite is null. The one form of doubles
    // in every record (nlohmann would write "1e-07").
    void number(double d);
    // The members record writers are made of: a text; a text left out when
    // absent; a list of texts left out when empty.
    void member(std::string_view k, std::string_view text) {
        key(k);
        string(text);
    }
    void optional_member(std::string_view k, const std::optional<std::string>& text) {
        if (text) member(k, *text);
    }
    void list_member(std::string_view k, const std::vector<std::string>& items);

    // Writes a document value in place, in the writer's layout.
    void value(const nlohmann::ordered_json& j);

    // From now on, whenever an object or array closes with at least `chunk`
    // bytes in the output text, that text is handed to `sink` and cleared,
    // so that a long document never sits whole in memory. Once `sink` has
    // returned false, what follows is dropped unwritten and spill_failed()
    // is true. finish_spill() hands over the rest; false when the sink
    // failed at any point.
    void spill_to(std::size_t chunk, std::function<bool(std::string_view)> sink);
    bool spill_failed() const { return spill_failed_; }
    bool finish_spill();

    // For writing the elements of a long array on several threads: a writer
    // into `out` that writes elements exactly as `array` (a writer whose
    // innermost open value is an array, no key pending) would write them at
    // this point, as the array's first elements when `first`, else after
    // others. splice() then appends such text to the array's writer, as if
    // that writer had written those elements itself.
    static Writer continuing(std::string& out, const Writer& array, bool first);
    void splice(std::string_view elements);
    // Whether the innermost open array holds no element yet.
    bool array_empty() const { return stack_.empty() || stack_.back().empty; }

private:
    struct Level {
        bool empty = true;
    };
    void before_value();
    void open(char c);
    void close(char c);
    void newline_indent(std::size_t depth);
    void escaped(std::string_view s);

    void spill();

    std::string& out_;
    int indent_;
    std::function<bool(std::string_view)> sink_;
    std::size_t spill_at_ = 0;
    bool spill_failed_ = false;
    std::vector<Level> stack_;
    bool after_key_ = false;
};

}  // namespace nimbrel_endpoint_cli::utils::json
