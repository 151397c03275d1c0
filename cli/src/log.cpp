// Placeholder sink: every event to standard error. Replaced by the real
// logging module.
#include "log.hpp"

#include <cstdio>

namespace nimbrel_endpoint_cli::log {

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

Field debug_list(std::string name, const std::vector<std::string>& values) {
    std::string v = "[";
    for (size_t i = 0; i < values.size(); ++i) v += (i ? ", " : "") + debug_quote(values[i]);
    return Field{std::move(name), v + "]"};
}

bool enabled(Level level, std::string_view) { return level >= Level::Warn; }

void emit(Level, std::string_view target, std::string_view message, std::vector<Field> fields) {
    std::string line = std::string(target) + ": " + std::string(message);
    for (auto& f : fields) line += " " + f.name + "=" + f.value;
    std::fprintf(stderr, "%s\n", line.c_str());
}

Span::Span(Level, std::string_view, std::string, std::vector<Field>) {}
Span::~Span() = default;

}  // namespace nimbrel_endpoint_cli::log
