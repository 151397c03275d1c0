// The library's entry: parse the command line, check the API key where a
// command needs one, and hand the command's options to its entry point.

#include "lib.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "cmd/install.hpp"
#include "cmd/policy_sync.hpp"
#include "cmd/reconfigure.hpp"
#include "cmd/set_interval.hpp"
#include "cmd/uninstall.hpp"
#include "cmd/update.hpp"
#include "collect.hpp"
#include "command_line.hpp"
#include "utils/env.hpp"
#include "utils/fs.hpp"

namespace nimbrel_endpoint_cli {

namespace {

// Both messages name the environment variable as well as the option, since either one can supply
// the key.
const char* const kInstallKeyMissing =
    "API key is required when installing the daemon; set the NIMBREL_API_KEY environment variable or pass "
    "--api-key";
const char* const kPolicySyncKeyMissing =
    "API key is required for policy sync; set the NIMBREL_API_KEY environment variable or pass --api-key";

// Absent or empty; a key of blanks counts as given.
bool missing(const std::optional<std::string>& key) { return !key || key->empty(); }

}  // namespace

// Binds each command to its real implementation. The table is passed to dispatch() as a parameter,
// so a caller can put other functions in its place and run the same key checks without installing
// or removing anything.
EntryPoints EntryPoints::real() {
    EntryPoints e;
    e.install = [](const SelfInstall& c) { return cmd::install::run(c); };
    e.uninstall = [](const SelfUninstall& c) { return cmd::uninstall::run(c); };
    e.update = [](const SelfUpdate& c) { return cmd::update::run(c); };
    e.reconfigure = [](const SelfReconfigure& c) { return cmd::reconfigure::run(c); };
    e.set_interval = [](const SetInterval& c) { return cmd::set_interval::run(c); };
    e.collect = run_collect_command;
    e.policy_sync = [](const PolicySync& c) { return cmd::policy_sync::run(c); };
    return e;
}

// Picks the branch by the command's static type, so the choice is made at compile time for each
// alternative of the variant. An entry point is called at most once, and its status is returned
// unchanged.
Status dispatch(const Command& command, const EntryPoints& ep) {
    return std::visit(
        [&](const auto& c) -> Status {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, SelfInstall>) {
                // The key is demanded only for a daemon install; without `daemon` the command goes
                // through even when the key is absent. The check comes before the entry point, so
                // a refused install has changed nothing.
                if (c.daemon && missing(c.api_key)) return Error(kInstallKeyMissing);
                return ep.install(c);
            } else if constexpr (std::is_same_v<T, SelfUninstall>) {
                return ep.uninstall(c);
            } else if constexpr (std::is_same_v<T, SelfUpdate>) {
                return ep.update(c);
            } else if constexpr (std::is_same_v<T, SelfReconfigure>) {
                return ep.reconfigure(c);
            } else if constexpr (std::is_same_v<T, SetInterval>) {
                return ep.set_interval(c);
            } else if constexpr (std::is_same_v<T, Collect>) {
                return ep.collect(c);
            } else {
                // Keeps the last branch honest: a new alternative added to Command stops the build
                // here until it gets a branch of its own.
                static_assert(std::is_same_v<T, PolicySync>);
                if (missing(c.api_key)) return Error(kPolicySyncKeyMissing);
                return ep.policy_sync(c);
            }
        },
        command);
}

Status dispatch(const Command& command) { return dispatch(command, EntryPoints::real()); }

Status run(int argc, char** argv) {
    std::vector<std::string> args;
    // Stops at the first null pointer as well as at argc, so a null argv gives an empty argument
    // list.
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
    ParseOutcome outcome = parse_command_line(args, utils::env_var);
    // Help, version and usage errors arrive as an ExitRequest. std::exit does not return, so the
    // std::get below is reached only with a Command in the variant.
    if (auto* exit = std::get_if<ExitRequest>(&outcome)) {
        // The exit status is the parser's even when a text cannot be written.
        int err = 0;
        (void)utils::write_all(STDOUT_FILENO, exit->stdout_text, err);
        (void)utils::write_all(STDERR_FILENO, exit->stderr_text, err);
        std::exit(exit->code);
    }
    return dispatch(std::get<Command>(outcome));
}

}  // namespace nimbrel_endpoint_cli
