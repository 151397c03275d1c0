// The `policy-sync` command: the guard program's package policy fetched from
// the endpoint-policy API, stored atomically as `corvane_policy.json` in the
// installation's layout, and the guard program run with "instrument" so that
// it applies it. A policy that cannot be fetched, an empty body and a body
// that is not JSON are logged and change nothing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "command_line.hpp"
#include "paths/paths.hpp"
#include "policy/src/client/mod.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd::policy_sync {

enum class ReconcileOutcome { Created, Changed, Unchanged };

// The command on the real machine. The key is present and not empty (the
// dispatch refuses it otherwise).
Status run(const PolicySync& options);
// The command with the layout given.
Status run_with(const PolicySync& options, const nimbrel_endpoint_paths::Paths& paths);

// Fetches, stores and applies.
Status sync_policy(const nimbrel_endpoint_policy::client::EndpointPolicyClient& client,
                   const std::filesystem::path& install_root, const std::filesystem::path& policy_path,
                   const std::filesystem::path& corvex_bin, const std::string& api_key);

// Why a fetched body cannot be a policy: it is empty, or it is not JSON
// (nested deeper than the JSON reader's limit included).
Status check_policy_body(std::string_view body);

// Stores the policy text at `dest` (mode 0644) unless it holds it already.
Result<ReconcileOutcome> reconcile_policy(std::string_view text, const std::filesystem::path& install_root,
                                          const std::filesystem::path& dest);

// Logs the outcome and runs the guard program.
Status apply_outcome(ReconcileOutcome outcome, const std::filesystem::path& dest,
                     const std::filesystem::path& corvex_bin, const std::string& api_key);

// Runs the guard program with "instrument", the program's environment and
// NIMBREL_API_KEY set to the key, and its standard streams inherited.
Status invoke_corvex(const std::filesystem::path& corvex_bin, const std::string& api_key);

}  // namespace nimbrel_endpoint_cli::cmd::policy_sync
