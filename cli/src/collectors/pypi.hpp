// Python packages: how one installed distribution becomes a Component, how a
// site-packages directory is read, and the three Python collectors (the
// machine's packages, the interpreters and environments that per-user tools
// keep in one home, and the virtual environments found by walking one home).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/mod.hpp"
#include "collectors/mod.hpp"
#include "collectors/support.hpp"
#include "utils/error.hpp"
#include "utils/home_fs.hpp"

namespace nimbrel_endpoint_cli::collectors::pypi {

inline constexpr const char* kTarget = "nimbrel_endpoint_cli::collectors::pypi";

// The scan-cache tool id of a site-packages directory, shared by the
// per-user and the project collector.
inline constexpr std::string_view kToolId = "pypi";

// Context tags of the directory listings (they appear only in the DEBUG
// event of an entry that cannot be read).
inline constexpr std::string_view kDistInfosTag = "pypi_user_scoped/dist_infos";
inline constexpr std::string_view kVersionDirsTag = "pypi_user_scoped/python_version_dirs";
inline constexpr std::string_view kSiteParentsTag = "pypi_user_scoped/site_packages_parents";
inline constexpr std::string_view kPyenvVersionsTag = "pypi_user_scoped/pyenv_versions";

// How many times pip is started while its executable is busy (ETXTBSY),
// with TimeLimits::pip_busy_wait between two attempts.
inline constexpr unsigned kPipBusyAttempts = 5;

// ---------------------------------------------------------------------------
// Distributions and components

// The package URL of a distribution: type "pypi", the name lower-cased by
// Unicode rules with every "_" turned into "-", and the version when it is
// not empty.
std::string pypi_purl(std::string_view name, std::string_view version);

// The pypi component: type package, provider pypi, namespace "pypi", the
// name and version as found, the package URL, package details listing
// `paths`.
Component pypi_component(std::string name, std::string version, std::vector<std::string> paths);

// True for the name of a distribution's metadata directory: valid UTF-8,
// ending in ".dist-info" (case as written) after a part that holds a "-".
bool is_dist_info_name(std::string_view name);

struct NameVersion {
    std::string name;
    std::string version;
    bool operator==(const NameVersion&) const = default;
};

// The Name and Version headers of a METADATA file: only the header block
// (up to the first blank line) is read, keys compared without regard to
// ASCII case and not trimmed, values trimmed of white space, a later header
// replacing an earlier one, reading stopping once both were seen. None when
// the bytes are not all UTF-8, or a header is missing or empty.
std::optional<NameVersion> parse_metadata(std::string_view bytes);

// One distribution found in a site-packages directory.
struct FoundDistribution {
    std::string name;
    std::string version;
    std::filesystem::path site_packages;
    bool operator==(const FoundDistribution&) const = default;
};

// The distributions of one site-packages directory, in listing order: its
// entries that are directories themselves (a link is not) with a
// dist-info name, whose METADATA (a regular file, read without following a
// link, at most utils::kHomeFileCap bytes) gives both headers. Never fails:
// a directory that cannot be listed gives nothing.
std::vector<FoundDistribution> enumerate_packages_in_site_packages(const utils::Dir& site_packages);
// The same for a directory given by its path (a link as the directory
// itself is followed).
std::vector<FoundDistribution> enumerate_packages_in_site_packages(const std::filesystem::path& site_packages);

// The components of one site-packages directory, each with the directory
// as its one path, through the scan cache under "pypi" while the
// directory's own modification time is unchanged.
std::vector<Component> cached_site_packages_scan(const cache::SharedCache& cache, const utils::Dir& site_packages);

// ---------------------------------------------------------------------------
// The machine's packages

// The packages of "pip list --format=json": a JSON array of objects with
// the text members "name" and "version" (others ignored; a member given
// twice, a missing one or one that is not text makes the whole array
// unreadable), nothing but white space after it. None when unreadable.
std::optional<std::vector<NameVersion>> parse_pip_list(std::string_view text);

// The machine's Python distributions: osquery's python_packages table, else
// "pip3" (or "pip") list with the purelib directory of "python3" (or
// "python") as their path.
class PypiCollector {
public:
    explicit PypiCollector(const Context& context) : context_(context) {}

    Result<std::vector<Component>> collect() const;

private:
    Context context_;
};

// ---------------------------------------------------------------------------
// Per-user installations

// Called with each site-packages directory found, in order.
using SiteSink = std::function<void(const utils::Dir& site_packages)>;

// Hands on the "site-packages" of every directory directly in `lib` that is
// a directory itself, has a UTF-8 name beginning with "python", and whose
// "site-packages" is a real directory. Nothing when `lib` cannot be listed.
void append_site_packages_from_lib(const utils::Dir& lib, const SiteSink& sink);

// For every child of `parent` that is a directory itself: when the child
// joined with `fixed` and "lib" is a real directory on every step,
// append_site_packages_from_lib of it.
void enumerate_python_site_packages(const utils::Dir& parent, std::span<const std::string> fixed,
                                    const SiteSink& sink);

// The conda environment directories of ".condarc": the "envs_dirs" list of
// a YAML document whose top level is a mapping (entries are texts or null;
// "envs_dirs" given twice, not a list, or holding a list or a mapping makes
// the document unusable). None when the text is not usable or has no list
// there (absent or null); the list, possibly empty, otherwise.
std::optional<std::vector<std::optional<std::string>>> parse_condarc_envs_dirs(std::string_view text);

// The directory an "envs_dirs" entry names below `home`: exactly "~" the
// home, "~/rest" the rest in the home, an absolute path itself, anything
// else joined to the home. None for a null, empty or blank entry, and for
// one holding a NUL byte.
std::optional<std::filesystem::path> condarc_entry_dir(const std::filesystem::path& home,
                                                       const std::optional<std::string>& entry);

// The configured conda environment directories of the home: the first of
// ~/.condarc and ~/.conda/.condarc (read through links, at most
// utils::kHomeFileCap bytes) that has an "envs_dirs" list, its entries
// turned into directories, those that are symbolic links dropped.
std::vector<std::filesystem::path> condarc_envs_dirs(const utils::Dir& home);

// What Poetry's config.toml says of where it keeps virtual environments.
struct PoetryConfig {
    std::optional<std::string> cache_dir;         // "cache-dir"
    std::optional<std::string> virtualenvs_path;  // "path" of the "virtualenvs" table
    bool operator==(const PoetryConfig&) const = default;
};

// config.toml read as TOML; none when it is not TOML (a key given twice
// included) or "cache-dir", "virtualenvs" or its "path" has another type.
std::optional<PoetryConfig> parse_poetry_config(std::string_view text);

// The virtual-environment directory of a Poetry configuration: the
// "virtualenvs.path" template (trimmed; "{cache-dir}/virtualenvs" when
// absent or blank) with every "{cache-dir}" replaced by the cache
// directory ("cache-dir" as written, else ~/.cache/pypoetry), joined to the
// home when relative. None when it holds a NUL byte.
std::optional<std::filesystem::path> poetry_virtualenvs_dir(const std::filesystem::path& home,
                                                            const PoetryConfig& config);

// The same for the home's ~/.config/pypoetry/config.toml (a regular file,
// not a link); none when that file cannot be used.
std::optional<std::filesystem::path> poetry_configured_dir(const utils::Dir& home);

// Every site-packages directory of the per-user tools of a home, in the
// order of the search: pyenv interpreters, pyenv-virtualenv environments,
// asdf, rye, uv interpreters, uv tools, pipx, the user site directory,
// Miniconda, Anaconda, Mambaforge, Miniforge (each base, then its envs),
// the .condarc directories, Poetry's default and configured directories.
// Each is handed to `sink` as it is found, and closed afterwards.
void collect_unix_site_packages(const utils::Dir& home, const SiteSink& sink);
// Their paths, in that order.
std::vector<std::filesystem::path> collect_unix_site_packages(const utils::Dir& home);

// The distributions of the interpreters and environments that per-user
// tools keep in one home.
class PypiUserScopedCollector {
public:
    PypiUserScopedCollector(const Context& context, Home home) : context_(context), home_(std::move(home)) {}

    Result<std::vector<Component>> collect() const;

private:
    Context context_;
    Home home_;
};

// ---------------------------------------------------------------------------
// Project environments

// True when `dir` directly holds "pyvenv.cfg" as a regular file (not a link,
// not a directory).
bool is_virtual_environment(const utils::Dir& dir);

// The components of the site-packages directories of one environment: those
// below "lib" in its python-named directories, then "Lib/site-packages",
// each a real directory on every step, through the scan cache.
std::vector<Component> collect_venv_packages(const utils::Dir& env, const cache::SharedCache& cache);

// The distributions of the virtual environments found by walking one home
// within the context's project walk bounds, environment by environment in
// the order of their paths.
class PypiProjectCollector {
public:
    PypiProjectCollector(const Context& context, Home home) : context_(context), home_(std::move(home)) {}

    Result<std::vector<Component>> collect() const;

    // What the walk's visitor does with one directory: nothing (none) unless
    // it is a virtual environment; then collect_venv_packages of it.
    static std::optional<std::vector<Component>> visit(const utils::Dir& dir, const cache::SharedCache& cache);

private:
    Context context_;
    Home home_;
};

}  // namespace nimbrel_endpoint_cli::collectors::pypi
