// The collect pipeline: homes, publisher, cache, probes, coordinator, merge,
// publish, outcome.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/mod.hpp"
#include "collectors/support.hpp"
#include "probes/mod.hpp"
#include "publish/publisher.hpp"
#include "users/users.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli {

struct Collect;

// Where the pipeline gets what it reads from the machine; tests replace them.
struct CollectEnvironment {
    std::function<bool()> is_root;
    std::function<std::vector<nimbrel_endpoint_users::SystemUser>()> real_users;
    // The current user's home (nimbrel_endpoint_paths::home_dir: HOME when
    // set and not empty, else the real user's entry in the user database).
    std::function<std::optional<std::filesystem::path>()> current_home;
    std::function<Result<std::unique_ptr<publish::Publisher>>(const std::string& endpoint, const std::string& key)>
        make_api_publisher;
    std::function<std::unique_ptr<publish::Publisher>()> make_stdout_publisher;
    std::function<cache::SharedCache()> open_cache;
    // Whose a real user's home is (the user database; when the user is not
    // there, the owner of the home directory itself); none: read the home
    // with the program's identity. Only asked when the program runs as root.
    std::function<std::optional<utils::Owner>(const nimbrel_endpoint_users::SystemUser&)> home_owner;
    std::function<probes::ProbeList(const std::vector<collectors::Home>&, const cache::SharedCache&,
                                    const std::optional<std::filesystem::path>&)>
        build_probes;

    // The published inventory is freed at the end of the run, unless the
    // process ends right after it (the program's own run): then it is left
    // for the exit to take back at once rather than freed string by string.
    bool inventory_lives_until_exit = false;

    // The real machine (the inventory lives until the exit).
    static CollectEnvironment system();
};

Result<std::vector<std::filesystem::path>> resolve_home_dirs_with(
    bool is_root, const std::function<std::vector<nimbrel_endpoint_users::SystemUser>()>& real_users,
    const std::optional<std::filesystem::path>& current_home);

// resolve_home_dirs_with, each home with its owner: as root, a real user's
// home is read with `home_owner` of that user; the fallback home and the
// home of an unprivileged run are read with the program's identity.
Result<std::vector<collectors::Home>> resolve_homes_with(
    bool is_root, const std::function<std::vector<nimbrel_endpoint_users::SystemUser>()>& real_users,
    const std::optional<std::filesystem::path>& current_home,
    const std::function<std::optional<utils::Owner>(const nimbrel_endpoint_users::SystemUser&)>& home_owner);

// Runs the kept probes, merges with the cache, publishes and reports. The
// published inventory is freed, or with `inventory_lives_until_exit` kept,
// still reachable, until the process ends.
Status execute_probes_and_publish(probes::ProbeList kept, const cache::SharedCache& cache,
                                  publish::Publisher& publisher, const std::vector<std::string>& registry_names,
                                  const publish::IdentityOverrides& overrides, bool inventory_lives_until_exit);

Status run_collect_command_with(const Collect& args, const CollectEnvironment& env);

}  // namespace nimbrel_endpoint_cli
