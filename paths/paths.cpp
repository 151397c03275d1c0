// Directory layout and fixed locations.

#include "paths/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cli/src/utils/env.hpp"
#include "users/users.hpp"

namespace nimbrel_endpoint_paths {

namespace fs = std::filesystem;

namespace {

// Shared by the system and the per-user locations, so changing it moves both and leaves existing
// installations behind.
constexpr const char* kVendorDir = "NimbrelLabs";

// Looks up the real user id, not the effective one. A failed lookup, a missing entry and an empty
// home all give nothing.
std::optional<fs::path> passwd_home_of_real_user() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system sets no fixed limit, so a starting size is chosen here and
    // the loop grows it when needed.
    if (size <= 0) size = 16384;
    std::string buf(static_cast<std::size_t>(size), '\0');
    struct passwd pw {};
    struct passwd* result = nullptr;
    for (;;) {
        const int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result);
        // ERANGE means the entry did not fit. The buffer doubles up to 16 MiB; an entry that still
        // does not fit then ends in the failure branch, so the loop cannot run forever.
        if (rc == ERANGE && buf.size() < (1u << 24)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') {
            return std::nullopt;
        }
        // pw_dir points into buf, so the text has to be copied into the path before buf is
        // destroyed.
        return fs::path(pw.pw_dir);
    }
}

// The XDG directory named by `var` when it is absolute, else `fallback`
// under the home directory.
std::optional<fs::path> xdg_dir(const Env& env, const char* var, const char* fallback) {
    if (env.var) {
        if (auto value = env.var(var); value && !value->empty()) {
            fs::path p(*value);
            // A relative value is ignored, as the XDG specification asks, and the fallback under
            // the home directory is used.
            if (p.is_absolute()) return p;
        }
    }
    auto home = home_dir(env);
    if (!home) return std::nullopt;
    return *home / fallback;
}

// The components of a path, with "." and the empty names that trailing or
// repeated separators give left out, except where "." is the whole path.
std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p) {
        // "/var/lib/" iterates as "/", "var", "lib" and an empty name; dropping the last makes it
        // equal to "/var/lib".
        if (c.empty()) continue;
        if (c == "." && !out.empty()) continue;
        out.push_back(c);
    }
    return out;
}

}  // namespace

Env Env::process() {
    Env env;
    env.var = [](const char* name) { return nimbrel_endpoint_cli::utils::env_var(name); };
    env.is_root = [] { return nimbrel_endpoint_users::is_running_as_root(); };
    // The lookup is stored and not run, so the password database is read only when HOME gives
    // nothing.
    env.passwd_home = passwd_home_of_real_user;
    return env;
}

std::string ResolveError::message() const {
    return std::string("cannot determine the Nimbrel endpoint install directory: set ") + kInstallDirEnvVar +
           " or pass an explicit path";
}

std::string ResolveError::debug() const { return "NoInstallDir"; }

nimbrel_endpoint_cli::Error ResolveError::to_error() const { return nimbrel_endpoint_cli::Error(message()); }

// The first source that is present wins: the explicit root, the environment variable, the system
// directory for root, then the user's data directory. Only the last can come up empty, so it alone
// leads to the error.
std::optional<Paths> Paths::try_resolve(const std::optional<fs::path>& explicit_root, const Env& env,
                                        ResolveError* error) {
    std::optional<std::string> from_env;
    if (env.var) from_env = env.var(kInstallDirEnvVar);
    const bool root_user = env.is_root ? env.is_root() : false;

    std::optional<fs::path> root;
    if (explicit_root) {
        root = *explicit_root;
    } else if (from_env) {
        root = fs::path(*from_env);
    } else if (root_user) {
        root = system_install_dir();
    } else {
        root = user_data_dir(env);
    }
    if (!root) {
        if (error != nullptr) *error = ResolveError{};
        return std::nullopt;
    }
    // The layout follows the user, not the source of the root: even with an explicit path, root
    // gets the system layout and anyone else the flat one.
    return Paths{std::move(*root), !root_user};
}

nimbrel_endpoint_cli::Result<Paths> Paths::resolve(const std::optional<fs::path>& explicit_root, const Env& env) {
    ResolveError error;
    auto paths = try_resolve(explicit_root, env, &error);
    if (!paths) return error.to_error();
    return std::move(*paths);
}

nimbrel_endpoint_cli::Result<Paths> Paths::resolve(const std::optional<fs::path>& explicit_root) {
    return resolve(explicit_root, Env::process());
}

fs::path Paths::package_state_dir(const InstalledPackage& package) const {
    // A user-scoped root has no level per package, so identity_dir() is root/identity there and
    // root/state/<short name>/identity in the system layout.
    if (user_scoped) return root;
    return root / "state" / fs::path(package.short_name);
}

fs::path Paths::identity_dir() const { return package_state_dir(kCollectorPackage) / "identity"; }

fs::path Paths::endpoint_policy_path() const {
    if (user_scoped) return root / "corvane_policy.json";
    return root / "state" / "shared" / "corvane_policy.json";
}

fs::path Paths::current_dir(std::string_view short_name) const {
    return root / "packages" / fs::path(short_name) / "current";
}

fs::path Paths::current_bin(const InstalledPackage& package) const {
    return current_dir(package.short_name) / "bin" / fs::path(package.binary_name);
}

fs::path Paths::corvex_bin() const { return current_bin(kGuardPackage); }

fs::path system_install_dir() { return fs::path("/var/lib") / kVendorDir; }

fs::path system_cache_dir() {
    return system_install_dir() / "state" / fs::path(kCollectorPackage.short_name) / "cache";
}

fs::path system_identity_dir() {
    return system_install_dir() / "state" / fs::path(kCollectorPackage.short_name) / "identity";
}

fs::path system_identity_dir_under(const fs::path& base) {
    return base / kVendorDir / "state" / fs::path(kCollectorPackage.short_name) / "identity";
}

std::optional<fs::path> home_dir(const Env& env) {
    if (env.var) {
        // An empty HOME counts as unset, since using it would turn later joins into relative
        // paths.
        if (auto home = env.var("HOME"); home && !home->empty()) return fs::path(*home);
    }
    if (env.passwd_home) {
        if (auto home = env.passwd_home(); home && !home->empty()) return home;
    }
    return std::nullopt;
}

std::optional<fs::path> home_dir() { return home_dir(Env::process()); }

std::optional<fs::path> user_data_dir(const Env& env) {
    auto dir = xdg_dir(env, "XDG_DATA_HOME", ".local/share");
    if (!dir) return std::nullopt;
    return *dir / kVendorDir;
}

std::optional<fs::path> user_data_dir() { return user_data_dir(Env::process()); }

std::optional<fs::path> user_cache_dir(const Env& env) {
    auto dir = xdg_dir(env, "XDG_CACHE_HOME", ".cache");
    if (!dir) return std::nullopt;
    return *dir / kVendorDir;
}

std::optional<fs::path> user_cache_dir() { return user_cache_dir(Env::process()); }

// XDG_DATA_HOME is not consulted, because the caller's environment says nothing about another
// user's home.
fs::path user_data_dir_for_home(const fs::path& home) { return home / ".local" / "share" / kVendorDir; }

std::error_code make_world_traversable(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {errno, std::system_category()};
    const mode_t current = st.st_mode & 07777;
    // Adds read and search permission for group and others and removes nothing: 0700 becomes 0755,
    // and 01777 stays as it is.
    const mode_t wanted = current | 0055;
    // Skipping a needless chmod lets this succeed on a directory that is open enough but owned by
    // someone else.
    if (wanted == current) return {};
    if (::chmod(path.c_str(), wanted) != 0) return {errno, std::system_category()};
    return {};
}

// Lists the directories from root down to leaf, both included. For /a/b and /a/b/c/d that is /a/b,
// /a/b/c, /a/b/c/d.
std::vector<fs::path> world_traversable_chain(const fs::path& root, const fs::path& leaf) {
    const auto root_parts = components(root);
    const auto leaf_parts = components(leaf);
    if (leaf_parts.empty()) return {};
    bool under = root_parts.size() <= leaf_parts.size();
    for (std::size_t i = 0; under && i < root_parts.size(); ++i) {
        // Whole components are compared, so /a/bc does not count as being under /a/b.
        under = root_parts[i] == leaf_parts[i];
    }
    // For a leaf outside root, only the leaf is returned, so that no unrelated parent directory
    // gets opened up.
    if (!under) return {leaf};

    std::vector<fs::path> chain;
    const std::size_t first = root_parts.empty() ? 1 : root_parts.size();
    fs::path prefix;
    for (std::size_t i = 0; i < leaf_parts.size(); ++i) {
        prefix /= leaf_parts[i];
        // For root /a/b the parts are "/", "a", "b", so first is 3 and the first prefix kept is
        // the one at i = 2, root itself. The last part is left out because leaf is added after the
        // loop, which also keeps it from appearing twice when root and leaf are equal.
        if (i + 1 >= first && i + 1 < leaf_parts.size()) chain.push_back(prefix);
    }
    chain.push_back(leaf);
    return chain;
}

}  // namespace nimbrel_endpoint_paths
