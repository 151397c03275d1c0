// Structured logging: levels, targets, named fields and spans.
//
// Call sites use the NLOG_* macros, which check the level filter before any
// field is rendered:
//
//   NLOG_WARN("nimbrel_endpoint_cli::probes", "collector failed",
//             log::field("probe", name), log::display("error", err.display()));
//
// Field values are rendered at the call site: numbers and booleans bare,
// log::display values bare, texts in their debug form (double-quoted, escaped).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace nimbrel_endpoint_cli::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct Field {
    std::string name;
    std::string value;  // already rendered
};

// The debug form of a text: double quotes, with \" \\ \n \r \t \0 and other
// control characters escaped as \u{..}.
std::string debug_quote(std::string_view text);

inline Field display(std::string name, std::string_view value) {
    return Field{std::move(name), std::string(value)};
}
inline Field field(std::string name, std::string_view value) {
    return Field{std::move(name), debug_quote(value)};
}
inline Field field(std::string name, const std::string& value) {
    return field(std::move(name), std::string_view(value));
}
inline Field field(std::string name, const char* value) {
    return field(std::move(name), std::string_view(value));
}
inline Field field(std::string name, bool value) {
    return Field{std::move(name), value ? "true" : "false"};
}
template <class N, std::enable_if_t<std::is_arithmetic_v<N> && !std::is_same_v<N, bool>, int> = 0>
Field field(std::string name, N value) {
    return Field{std::move(name), std::to_string(value)};
}
// A list of texts in debug form: ["a", "b"].
Field debug_list(std::string name, const std::vector<std::string>& values);

// True when an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target);

// Formats one event and hands it to the installed sink. Use the macros.
void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields);

// A span open on the current thread for the lifetime of the object. Events
// logged on this thread while it is open carry "name{fields}:" before their
// target. A span whose level does not pass the filter is not shown.
class Span {
public:
    Span(Level level, std::string_view target, std::string name, std::vector<Field> fields = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

private:
    bool active_ = false;
};

}  // namespace nimbrel_endpoint_cli::log

#define NLOG_EVENT(level, target, message, ...)                                                   \
    do {                                                                                          \
        if (::nimbrel_endpoint_cli::log::enabled((level), (target)))                              \
            ::nimbrel_endpoint_cli::log::emit((level), (target), (message), {__VA_ARGS__});       \
    } while (0)

#define NLOG_TRACE(target, message, ...) NLOG_EVENT(::nimbrel_endpoint_cli::log::Level::Trace, target, message, ##__VA_ARGS__)
#define NLOG_DEBUG(target, message, ...) NLOG_EVENT(::nimbrel_endpoint_cli::log::Level::Debug, target, message, ##__VA_ARGS__)
#define NLOG_INFO(target, message, ...) NLOG_EVENT(::nimbrel_endpoint_cli::log::Level::Info, target, message, ##__VA_ARGS__)
#define NLOG_WARN(target, message, ...) NLOG_EVENT(::nimbrel_endpoint_cli::log::Level::Warn, target, message, ##__VA_ARGS__)
#define NLOG_ERROR(target, message, ...) NLOG_EVENT(::nimbrel_endpoint_cli::log::Level::Error, target, message, ##__VA_ARGS__)
