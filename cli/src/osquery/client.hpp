// Queries against the workstation's osquery tables through `osqueryi`.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nimbrel_endpoint_cli::osquery {

// One result row: column name to value. A later duplicate column wins.
using Row = std::map<std::string, std::string>;

struct OsqueryError {
    enum class Kind { NotFound, QueryFailed, Parse } kind = Kind::NotFound;
    // QueryFailed: "timed out after 30s", "exited with code 1: ...", the OS
    // error text, ...; Parse: the JSON reader's error.
    std::string message;

    static OsqueryError not_found() { return {Kind::NotFound, {}}; }
    static OsqueryError query_failed(std::string m) { return {Kind::QueryFailed, std::move(m)}; }
    static OsqueryError parse(std::string m) { return {Kind::Parse, std::move(m)}; }

    // "osqueryi not found", "osquery query failed: {}", "failed to parse osquery output: {}"
    std::string display() const;
};

template <class T>
class OsqueryResult {
public:
    OsqueryResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}          // NOLINT
    OsqueryResult(OsqueryError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const OsqueryError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, OsqueryError> v_;
};

using Rows = std::vector<Row>;

class OsqueryClient {
public:
    // Sleeps between the attempts made while the executable is busy.
    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    static constexpr std::chrono::seconds kDefaultTimeout{30};

    // `osqueryi` beside the running program, else on PATH; else NotFound.
    static OsqueryResult<OsqueryClient> create();
    // The same with the program's directory and the PATH text given.
    static OsqueryResult<OsqueryClient> create_with(const std::optional<std::filesystem::path>& program_dir,
                                                   const std::optional<std::string>& path_value);

    explicit OsqueryClient(std::filesystem::path binary, Sleeper sleeper = {});

    const std::filesystem::path& binary() const { return binary_; }

    // query_with_timeout with 30 seconds.
    OsqueryResult<Rows> query(std::string_view sql) const;
    // Runs `osqueryi --json SQL` with the limit applied to each attempt.
    OsqueryResult<Rows> query_with_timeout(std::string_view sql, std::chrono::nanoseconds limit) const;

    // Reads osquery's JSON output (already trimmed, not empty).
    static OsqueryResult<Rows> parse_rows(std::string_view text);

private:
    std::filesystem::path binary_;
    Sleeper sleeper_;
};

}  // namespace nimbrel_endpoint_cli::osquery
