// Where the system's own files live: the layout of an installation below an
// install root, the fixed system locations under /var/lib, the per-user data
// and cache directories, and the permission helpers that let other users
// reach files below a directory.
//
// Nothing here creates a directory or writes to the file system, except
// make_world_traversable, which changes permission bits.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/src/utils/error.hpp"

namespace nimbrel_endpoint_paths {

// The environment variable that overrides the install root.
inline constexpr const char* kInstallDirEnvVar = "NIMBREL_INSTALL_DIR";

// What the layout reads from the running process. Tests build their own;
// Env::process() reads the real environment, the real user id and the user
// database.
struct Env {
    // An environment variable's raw bytes, or none when it is not set.
    std::function<std::optional<std::string>(const char* name)> var;
    // True when the real user id is 0.
    std::function<bool()> is_root;
    // The home directory of the real user's entry in the user database, or
    // none when there is no entry or its home is empty.
    std::function<std::optional<std::filesystem::path>()> passwd_home;

    static Env process();
};

// A package of the installation.
struct InstalledPackage {
    std::string_view short_name;   // its directory name in the layout
    std::string_view binary_name;  // the file name of its executable
};

inline constexpr InstalledPackage kCollectorPackage{"endpoint-cli", "nimbrel-endpoint-cli"};
inline constexpr InstalledPackage kGuardPackage{"endpoint-corvex", "nimbrel-endpoint-corvex"};

// Why no install root could be chosen.
struct ResolveError {
    enum class Kind { NoInstallDir };
    Kind kind = Kind::NoInstallDir;

    // "cannot determine the Nimbrel endpoint install directory: set
    // NIMBREL_INSTALL_DIR or pass an explicit path"
    std::string message() const;
    // "NoInstallDir"
    std::string debug() const;
    // The same message as a program error, for passing upward.
    nimbrel_endpoint_cli::Error to_error() const;
};

// The layout of an installation below `root`. A user-scoped layout is flat:
// package state lives in the root itself.
struct Paths {
    std::filesystem::path root;
    bool user_scoped = false;

    // The root is the explicit root when given; else NIMBREL_INSTALL_DIR when
    // set (even when empty); else the system root when running as root; else
    // user_data_dir(). `user_scoped` is true exactly when not running as root.
    // Fails only when none of these gives a root.
    static nimbrel_endpoint_cli::Result<Paths> resolve(const std::optional<std::filesystem::path>& explicit_root,
                                                       const Env& env);
    static nimbrel_endpoint_cli::Result<Paths> resolve(const std::optional<std::filesystem::path>& explicit_root);
    // Like resolve, with the typed error.
    static std::optional<Paths> try_resolve(const std::optional<std::filesystem::path>& explicit_root,
                                            const Env& env, ResolveError* error = nullptr);

    std::filesystem::path package_state_dir(const InstalledPackage& package) const;
    std::filesystem::path identity_dir() const;
    std::filesystem::path endpoint_policy_path() const;
    std::filesystem::path current_dir(std::string_view short_name) const;
    std::filesystem::path current_bin(const InstalledPackage& package) const;
    std::filesystem::path corvex_bin() const;
};

// /var/lib/NimbrelLabs
std::filesystem::path system_install_dir();
// /var/lib/NimbrelLabs/state/endpoint-cli/cache
std::filesystem::path system_cache_dir();
// /var/lib/NimbrelLabs/state/endpoint-cli/identity
std::filesystem::path system_identity_dir();
// base/NimbrelLabs/state/endpoint-cli/identity
std::filesystem::path system_identity_dir_under(const std::filesystem::path& base);

// The user's home directory: HOME when set and not empty, else the user
// database's entry of the real user id.
std::optional<std::filesystem::path> home_dir(const Env& env);
std::optional<std::filesystem::path> home_dir();

// The XDG data directory (XDG_DATA_HOME when absolute, else
// home/.local/share) followed by NimbrelLabs, or none without a home.
std::optional<std::filesystem::path> user_data_dir(const Env& env);
std::optional<std::filesystem::path> user_data_dir();
// The XDG cache directory (XDG_CACHE_HOME when absolute, else home/.cache)
// followed by NimbrelLabs, or none without a home.
std::optional<std::filesystem::path> user_cache_dir(const Env& env);
std::optional<std::filesystem::path> user_cache_dir();
// home/.local/share/NimbrelLabs, without looking at the environment.
std::filesystem::path user_data_dir_for_home(const std::filesystem::path& home);

// Adds group and world read and search permission (0o055) to the path's
// permission bits, following links. Writes nothing when the bits are already
// there. Returns the operating system's error of the status query or of the
// permission change, or an empty error code on success.
std::error_code make_world_traversable(const std::filesystem::path& path);

// The paths from `root` down to `leaf`, root first and leaf last, formed from
// the leaf's own components. A leaf that does not lie under the root (whole
// components compared; a path lies under itself) gives the leaf alone. Pure
// path computation: no link is resolved and the file system is not consulted.
// The list never holds an empty path (the empty prefix of a relative leaf, or
// an empty leaf): it names no directory, and the working directory it stands
// for is not the layout's to change.
std::vector<std::filesystem::path> world_traversable_chain(const std::filesystem::path& root,
                                                           const std::filesystem::path& leaf);

}  // namespace nimbrel_endpoint_paths
