// Queries against the workstation's osquery tables through `osqueryi`.
#include "osquery/client.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "log.hpp"
#include "utils/bundled.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/process.hpp"
#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::osquery {

namespace {

constexpr std::string_view kTarget = "nimbrel_endpoint_cli::osquery::client";
// The executable is still open for writing (an install or update is under way).
constexpr int kTextFileBusy = ETXTBSY;
// Counts repeats after the first attempt, so a binary that stays busy is started four times before
// the query fails.
constexpr unsigned kMaxBusyRetries = 3;

std::string trimmed_text(const std::string& bytes) {
    return std::string(utils::trim_unicode(utils::utf8_lossy(bytes)));
}

}  // namespace

std::string OsqueryError::display() const {
    switch (kind) {
        case Kind::NotFound: return "osqueryi not found";
        case Kind::QueryFailed: return fmt::format("osquery query failed: {}", message);
        case Kind::Parse: return fmt::format("failed to parse osquery output: {}", message);
    }
    return message;
}

OsqueryClient::OsqueryClient(std::filesystem::path binary, Sleeper sleeper)
    : binary_(std::move(binary)), sleeper_(std::move(sleeper)) {
    // With an empty sleeper replaced here, the retry loop can call sleeper_ without checking it;
    // calling an empty std::function would throw.
    if (!sleeper_) sleeper_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

// The bundled binary wins, and PATH is searched only when there is none. Without a PATH text that
// search is skipped and the result is NotFound. Either client gets the default sleeper.
Result<OsqueryClient, OsqueryError> OsqueryClient::create_with(const std::optional<std::filesystem::path>& program_dir,
                                                        const std::optional<std::string>& path_value) {
    if (auto bundled = utils::bundled::resolve_in(program_dir, "osqueryi")) {
        NLOG_DEBUG(kTarget, "osqueryi found in CLI bundle", log::display("binary", bundled->string()));
        return OsqueryClient(*bundled);
    }
    if (path_value) {
        if (auto found = utils::find_in_path("osqueryi", *path_value)) return OsqueryClient(*found);
    }
    return OsqueryError::not_found();
}

Result<OsqueryClient, OsqueryError> OsqueryClient::create() {
    std::optional<std::string> path_value;
    // getenv returns null for an unset PATH, and a std::string must not be built from null. A PATH
    // that is set but empty is still passed on.
    if (const char* p = std::getenv("PATH")) path_value = p;
    return create_with(utils::bundled::program_dir(), path_value);
}

Result<Rows, OsqueryError> OsqueryClient::query(std::string_view sql) const { return query_with_timeout(sql, kDefaultTimeout); }

// Each pass of the loop runs one osqueryi process and either returns or, when the executable was
// busy, sleeps and starts again. Because the limit restarts with every attempt, a call can last
// longer than `limit`.
Result<Rows, OsqueryError> OsqueryClient::query_with_timeout(std::string_view sql, std::chrono::nanoseconds limit) const {
    NLOG_DEBUG(kTarget, "executing osquery", log::field("sql", sql),
               log::display("timeout", utils::duration_debug(limit)));
    // Taken once before the loop, so elapsed_ms includes busy attempts and the sleeps between
    // them.
    const auto start = std::chrono::steady_clock::now();
    unsigned retries = 0;
    for (;;) {
        // Built anew on each pass, because the previous command was moved into run_with_timeout.
        utils::Command command(binary_);
        command.arg("--json").arg(std::string(sql));
        auto result = utils::run_with_timeout(std::move(command), limit);
        if (!result.ok()) {
            const utils::ProcessError& error = result.error();
            if (error.kind == utils::ProcessError::Kind::Timeout) {
                auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
                return OsqueryError::query_failed(fmt::format("timed out after {}s", secs));
            }
            // The wait doubles from 20 ms: retries of 0, 1 and 2 give 20, 40 and 80 ms, 140 ms in
            // total. At 3 the condition fails and the busy error is returned like any other start
            // error.
            if (error.os_errno == kTextFileBusy && retries < kMaxBusyRetries) {
                sleeper_(std::chrono::milliseconds(20) * (1u << retries));
                ++retries;
                continue;
            }
            return OsqueryError::query_failed(error.message());
        }
        utils::ProcessOutput& output = result.value();
        if (!output.status.success()) {
            // A signal takes precedence over the exit code, and -1 stands in when neither is
            // present. Text on standard error is appended after a colon, as in "exited with code
            // 1: some text".
            std::string message = output.status.signal
                                      ? fmt::format("terminated abnormally ({})", output.status.to_string())
                                      : fmt::format("exited with code {}", output.status.code.value_or(-1));
            std::string err = trimmed_text(output.stderr_bytes);
            if (!err.empty()) message = fmt::format("{}: {}", message, err);
            return OsqueryError::query_failed(std::move(message));
        }
        auto elapsed_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        std::string text = trimmed_text(output.stdout_bytes);
        // parse_rows needs text that is not empty, so blank output is answered here as zero rows
        // and not as a parse error.
        if (text.empty()) {
            NLOG_DEBUG(kTarget, "osquery returned empty result", log::field("elapsed_ms", elapsed_ms),
                       log::field("rows", std::uint64_t{0}));
            return Rows{};
        }
        auto rows = parse_rows(text);
        if (rows.ok())
            NLOG_DEBUG(kTarget, "osquery query complete", log::field("elapsed_ms", elapsed_ms),
                       log::field("rows", static_cast<std::uint64_t>(rows.value().size())));
        return rows;
    }
}

// All or nothing: the first element that is not an object, or value that is not a string, fails
// the whole parse and discards the rows already built. [{"a":"1"},{"a":2}] is therefore an error
// because of the bare 2, while [] gives zero rows.
Result<Rows, OsqueryError> OsqueryClient::parse_rows(std::string_view text) {
    auto doc = utils::json::parse(text);
    if (!doc.ok()) return OsqueryError::parse(doc.error().display());
    const utils::json::Value& root = doc.value();
    if (!root.is_array()) return OsqueryError::parse(utils::json::invalid_type(root, "a sequence").display());
    Rows rows;
    rows.reserve(root.items().size());
    for (const auto& item : root.items()) {
        if (!item.is_object()) return OsqueryError::parse(utils::json::invalid_type(item, "a map").display());
        Row row;
        for (const auto& member : item.members()) {
            if (!member.value.is_string())
                return OsqueryError::parse(utils::json::invalid_type(member.value, "a string").display());
            row[member.key] = member.value.as_string();  // a later duplicate wins
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace nimbrel_endpoint_cli::osquery
