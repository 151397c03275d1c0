// Developer identity resolution: which developer_id the envelope carries,
// which earlier id it reports, and what is written to the identity store and
// the system seed.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "identity/src/host.hpp"
#include "identity/src/record.hpp"
#include "publish/envelope.hpp"
#include "publish/publisher.hpp"
#include "users/users.hpp"

namespace nimbrel_endpoint_cli::publish {

// What one resolution reads from the machine. system() is the running
// process; tests inject each member.
struct IdentityEnv {
    bool is_root = false;
    // The real users (root only); enumerate_real_users by default.
    std::function<std::vector<nimbrel_endpoint_users::SystemUser>()> real_users;
    // The identity a real user's store is read with (root only);
    // users::home_owner by default, none: the program's own.
    std::function<std::optional<utils::Owner>(const nimbrel_endpoint_users::SystemUser&)> home_owner;
    std::filesystem::path store_path;     // default_store_path()
    std::filesystem::path seed_path;      // system_seed_path()
    std::filesystem::path wsl_seed_path;  // the Windows daemon's seed under /mnt/c
    // Top of the directory chain that writing the seed makes world-traversable.
    std::filesystem::path system_root;
    nimbrel_endpoint_identity::host::HostEnv host;
    // Names the archive of a corrupt store.
    std::function<std::chrono::system_clock::time_point()> clock;

    static IdentityEnv system();
};

// The same resolution against an injected environment.
EbomContext resolve_identity(const IdentityOverrides& overrides, const IdentityEnv& env);

// Gives the finished context (developer_id and previous_developer_id settled).
EbomContext resolve_identity(const IdentityOverrides& overrides);

// Saves with record::save and gives its result; a failure is logged first
// (DEBUG when permission was denied, WARN otherwise).
Status save_identity_record(const nimbrel_endpoint_identity::record::IdentityRecord& record,
                            const std::filesystem::path& store_path);

}  // namespace nimbrel_endpoint_cli::publish
