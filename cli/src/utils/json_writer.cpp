#include "utils/json_writer.hpp"

#include <nlohmann/json.hpp>

#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::utils::json {

void Writer::newline_indent(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    Level& level = stack_.back();
    if (!level.empty) out_ += ',';
    level.empty = false;
    if (indent_ >= 0) newline_indent(stack_.size());
}

void Writer::open(char c) {
    before_value();
    out_ += c;
    stack_.push_back(Level{});
}

void Writer::close(char c) {
    const bool empty = stack_.back().empty;
    stack_.pop_back();
    if (!empty && indent_ >= 0) newline_indent(stack_.size());
    out_ += c;
}

void Writer::key(std::string_view k) {
    before_value();
    escaped(k);
    out_ += indent_ >= 0 ? ": " : ":";
    after_key_ = true;
}

void Writer::string(std::string_view s) {
    before_value();
    escaped(s);
}

void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::number(std::uint64_t n) {
    before_value();
    out_ += std::to_string(n);
}

void Writer::number(double d) {
    before_value();
    out_ += nlohmann::ordered_json(d).dump();
}

void Writer::list_member(std::string_view k, const std::vector<std::string>& items) {
    if (items.empty()) return;
    key(k);
    begin_array();
    for (const std::string& item : items) string(item);
    end_array();
}

void Writer::value(const nlohmann::ordered_json& j) {
    before_value();
    std::string text = j.dump(indent_, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (indent_ < 0 || text.find('\n') == std::string::npos) {
        out_ += text;
        return;
    }
    // Strings never hold a raw line feed, so every one is structural: shift
    // the nested lines to this writer's depth.
    const std::string pad(stack_.size() * static_cast<std::size_t>(indent_), ' ');
    for (char c : text) {
        out_ += c;
        if (c == '\n') out_ += pad;
    }
}

void Writer::escaped(std::string_view s) {
    if (!is_valid_utf8(s)) {
        out_ += nlohmann::ordered_json(std::string(s)).dump(-1, ' ', false,
                                                            nlohmann::ordered_json::error_handler_t::replace);
        return;
    }
    static const char* const kHex = "0123456789abcdef";
    out_ += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out_.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default:
                out_ += "\\u00";
                out_ += kHex[c >> 4];
                out_ += kHex[c & 0xF];
        }
    }
    out_.append(s.data() + run, s.size() - run);
    out_ += '"';
}

}  // namespace nimbrel_endpoint_cli::utils::json
