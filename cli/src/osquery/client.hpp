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
#include <vector>

#include "utils/error.hpp"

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

using Rows = std::vector<Row>;

class OsqueryClient {
public:
    // Sleeps between the attempts made while the executable is busy.
    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    static constexpr std::chrono::seconds kDefaultTimeout{30};

    // `osqueryi` beside the running program, else on PATH; else NotFound.
    static Result<OsqueryClient, OsqueryError> create();
    // The same with the program's directory and the PATH text given.
    static Result<OsqueryClient, OsqueryError> create_with(const std::optional<std::filesystem::path>& program_dir,
                                                   const std::optional<std::string>& path_value);

    explicit OsqueryClient(std::filesystem::path binary, Sleeper sleeper = {});

    const std::filesystem::path& binary() const { return binary_; }

    // query_with_timeout with 30 seconds.
    Result<Rows, OsqueryError> query(std::string_view sql) const;
    // Runs `osqueryi --json SQL` with the limit applied to each attempt.
    Result<Rows, OsqueryError> query_with_timeout(std::string_view sql, std::chrono::nanoseconds limit) const;

    // Reads osquery's JSON output (already trimmed, not empty).
    static Result<Rows, OsqueryError> parse_rows(std::string_view text);

private:
    std::filesystem::path binary_;
    Sleeper sleeper_;
};

}  // namespace nimbrel_endpoint_cli::osquery
