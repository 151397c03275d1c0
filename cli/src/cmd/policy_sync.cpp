/*
 * Fetches the endpoint policy, stores it on disk when its bytes differ, then starts the corvex
 * program on it. Control runs from run through run_with into sync_policy, which chains the fetch,
 * the body check, the reconcile and the apply step. A fetch or body failure is logged and ends
 * with success, leaving the stored file alone, while a storage failure or a failed corvex run is
 * returned to the caller. The key travels along the same path: it authenticates the request and is
 * later put in the child's environment.
 */
#include "cmd/policy_sync.hpp"

#include <cerrno>
#include <random>
#include <variant>

#include <fmt/format.h>

#include "cmd/files.hpp"
#include "log.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/process.hpp"
#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::cmd::policy_sync {

namespace fs = std::filesystem;
namespace paths = nimbrel_endpoint_paths;
namespace client = nimbrel_endpoint_policy::client;

namespace {

constexpr std::string_view kTarget = "nimbrel_endpoint_cli::cmd::policy_sync";
constexpr unsigned kPolicyMode = 0644;

Error os_error(int err) { return Error::os(utils::os_error_text(err), err); }

// Builds a ten-character name, ".tmp" plus six random letters or digits. Uniqueness is not
// promised; write_policy handles a clash. The generator is thread_local, so it is seeded once per
// thread and needs no lock.
std::string temp_name() {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string name = ".tmp";
    // The array's size counts the terminating NUL, so one is subtracted to keep the index within
    // the 62 real characters.
    for (int i = 0; i < 6; ++i) name += kChars[rng() % (sizeof kChars - 1)];
    return name;
}

// Writes the policy through a temporary file in its directory.
Status write_policy(std::string_view text, const fs::path& parent, const fs::path& dest) {
    using Step = files::WriteFailure::Step;
    // Only a name clash at creation loops again, with a fresh name. Attempts 0 to 15 may retry and
    // attempt 16 reports the error, so at most 17 names are tried.
    for (int attempt = 0;; ++attempt) {
        // The temporary file sits beside the destination because a rename replaces a file
        // atomically only within one filesystem.
        const fs::path temp = parent / temp_name();
        const std::optional<files::WriteFailure> failure = files::write_and_rename(temp, dest, text, 0600, kPolicyMode);
        if (!failure) return ok_status();
        Error cause = os_error(failure->os_errno);
        switch (failure->step) {
            case Step::Create:
                // Inside the switch, continue applies to the for loop, so it advances attempt and
                // draws another name.
                if (failure->os_errno == EEXIST && attempt < 16) continue;
                return Error(fmt::format("creating temp policy file in {}", parent.string()), std::move(cause));
            case Step::Chmod:
                return Error(fmt::format("setting mode {:o} on {}", kPolicyMode, temp.string()), std::move(cause));
            case Step::Write:
                return Error(fmt::format("writing temp policy file in {}", parent.string()), std::move(cause));
            case Step::Sync:
                return Error(fmt::format("fsyncing temp policy file in {}", parent.string()), std::move(cause));
            case Step::Rename:
                return Error(fmt::format("writing policy file {}", dest.string()), std::move(cause));
        }
    }
}

}  // namespace

Status run(const PolicySync& options) {
    // A control character would end the Authorization header early; the key
    // is refused before any request is built.
    if (options.api_key && utils::has_control_character(*options.api_key)) {
        return Error("API key contains a control character");
    }
    Result<paths::Paths> layout = paths::Paths::resolve(std::nullopt);
    if (!layout) {
        return Error("resolving the Nimbrel endpoint install directory for the policy path",
                     std::move(layout).error());
    }
    return run_with(options, *layout);
}

Status run_with(const PolicySync& options, const paths::Paths& layout) {
    const std::string key = options.api_key.value_or("");
    // Checked again because run_with can be called without going through run. An absent key has
    // become an empty string here and passes this check.
    if (utils::has_control_character(key)) return Error("API key contains a control character");
    Result<client::EndpointPolicyClient, client::error::Error> policy_client =
        client::EndpointPolicyClient::create(options.api_url.value_or(production_api_url()), client::Auth::api_key(key));
    if (!policy_client) return Error("building the endpoint-policy client", policy_client.error().to_error());
    return sync_policy(*policy_client, layout.root, layout.endpoint_policy_path(), layout.corvex_bin(), key);
}

Status sync_policy(const client::EndpointPolicyClient& policy_client, const fs::path& install_root,
                   const fs::path& policy_path, const fs::path& corvex_bin, const std::string& api_key) {
    // Being unable to fetch is not a command failure: success is returned before the policy file
    // is touched and before corvex is started, so an earlier policy stays in force.
    Result<std::string, client::error::Error> fetched = policy_client.fetch_raw();
    if (!fetched) {
        NLOG_WARN(kTarget, "policy sync: failed to fetch endpoint policy; no action taken",
                  log::display("error", fetched.error().message()));
        return ok_status();
    }
    // The check precedes reconcile_policy so that an unusable body can't replace a good policy
    // already on disk.
    if (Status body = check_policy_body(*fetched); !body) {
        NLOG_WARN(kTarget, "policy sync: failed to fetch endpoint policy; no action taken",
                  log::display("error", body.error().display()));
        return ok_status();
    }
    Result<ReconcileOutcome> outcome = reconcile_policy(*fetched, install_root, policy_path);
    if (!outcome) return std::move(outcome).error();
    return apply_outcome(*outcome, policy_path, corvex_bin, api_key);
}

// The parsed value is dropped; only whether the text parses matters here, not which fields it has.
// The caller stores the original text, not a reserialized form.
Status check_policy_body(std::string_view body) {
    if (body.empty()) return Error("endpoint-policy API returned an empty body");
    Result<utils::json::Value> parsed = utils::json::parse(body);
    if (!parsed) {
        return Error(fmt::format("endpoint-policy API response is not valid JSON: {}", parsed.error().chain()));
    }
    return ok_status();
}

// Compares the stored file with the new text byte by byte, so even a difference in whitespace
// counts as Changed. A missing file leaves the outcome at Created; any other read error stops
// before something is written.
Result<ReconcileOutcome> reconcile_policy(std::string_view text, const fs::path& install_root, const fs::path& dest) {
    ReconcileOutcome outcome = ReconcileOutcome::Created;
    auto existing = utils::read_regular_file(dest, true);
    if (existing.ok()) {
        if (!utils::is_valid_utf8(existing.value())) {
            return Error(fmt::format("reading existing policy file {}", dest.string()),
                         Error("stream did not contain valid UTF-8"));
        }
        // Returns before the directory steps, so an unchanged policy causes no writes and no
        // permission changes.
        if (existing.value() == text) return ReconcileOutcome::Unchanged;
        outcome = ReconcileOutcome::Changed;
    } else if (existing.error().kind != utils::ReadError::Kind::NotFound) {
        // A read error without an errno, which is 0 then, carries its reason only in the message
        // text.
        Error cause = existing.error().os_errno != 0 ? os_error(existing.error().os_errno) : Error(existing.error().message);
        return Error(fmt::format("reading existing policy file {}", dest.string()), std::move(cause));
    }

    const fs::path parent = dest.parent_path();
    if (Status s = files::create_dir_all(parent); !s) {
        return Error(fmt::format("creating policy directory {}", parent.string()), std::move(s).error());
    }
    // The directories must exist before their modes can be changed, hence the order after
    // create_dir_all. A failure here returns before the write, so the old policy file keeps its
    // content.
    for (const fs::path& dir : paths::world_traversable_chain(install_root, parent)) {
        if (std::error_code ec = paths::make_world_traversable(dir)) {
            return Error(fmt::format("making {} world-traversable", dir.string()), os_error(ec.value()));
        }
    }
    if (Status s = write_policy(text, parent, dest); !s) return std::move(s).error();
    return outcome;
}

// The outcome selects only the log message; corvex is started in all three cases. If a run stores
// a new policy but corvex fails, the next run finds the file Unchanged and still applies it.
Status apply_outcome(ReconcileOutcome outcome, const fs::path& dest, const fs::path& corvex_bin,
                     const std::string& api_key) {
    const char* message = outcome == ReconcileOutcome::Created   ? "policy sync: created policy file; invoking corvex"
                          : outcome == ReconcileOutcome::Changed ? "policy sync: policy changed; invoking corvex"
                                                                 : "policy sync: policy unchanged; invoking corvex";
    NLOG_INFO(kTarget, message, log::display("dest", dest.string()));
    if (Status s = invoke_corvex(corvex_bin, api_key); !s) {
        NLOG_ERROR(kTarget, "policy sync: nimbrel-endpoint-corvex instrument failed",
                   log::display("bin", corvex_bin.string()), log::display("error", s.error().display()));
        return s;
    }
    NLOG_INFO(kTarget, "policy sync: nimbrel-endpoint-corvex instrument succeeded",
              log::display("bin", corvex_bin.string()));
    return ok_status();
}

Status invoke_corvex(const fs::path& corvex_bin, const std::string& api_key) {
    // The guard program is the one child that is handed the key.
    utils::Command command(corvex_bin);
    // The key is passed in the environment rather than as an argument, which keeps it out of the
    // child's command line.
    command.arg("instrument").set_env("NIMBREL_API_KEY", api_key);
    auto result = utils::run_inherited(std::move(command));
    // Two failures are told apart: the process could not be run at all, which carries the system
    // error, or it ran and ended unsuccessfully, which carries its exit status.
    if (const auto* e = (result.ok() ? nullptr : &result.error())) {
        return Error(fmt::format("spawning {}", corvex_bin.string()), Error::os(e->message(), e->os_errno));
    }
    const utils::ExitStatus& status = result.value();
    if (!status.success()) return Error(fmt::format("{} exited with status {}", corvex_bin.string(), status.to_string()));
    return ok_status();
}

}  // namespace nimbrel_endpoint_cli::cmd::policy_sync
