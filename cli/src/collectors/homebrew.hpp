// Homebrew formulae and casks: osquery's homebrew_packages table when it
// answers, else the brew command's own listings.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/mod.hpp"
#include "collectors/support.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::collectors::homebrew {

inline constexpr const char* kTarget = "nimbrel_endpoint_cli::collectors::homebrew";

inline constexpr std::string_view kOsquerySql = "SELECT name, version, path, prefix FROM homebrew_packages LIMIT 10000";

// The arguments of the two listings (after the brew executable).
inline const std::vector<std::string> kFormulaArgs = {"list", "--full-name", "--formula", "--versions"};
inline const std::vector<std::string> kCaskArgs = {"list", "--full-name", "--cask", "--versions"};

// The brew component: type package, provider brew, namespace "brew", the
// trimmed name and version, the package URL of type "brew" (the tap as its
// namespace, the version when not empty) and package details listing the
// install path when there is one. None, after WARN "dropping package with
// empty name", when the name is blank.
std::optional<Component> make_brew_component(std::string_view name, std::string_view version,
                                             std::optional<std::string_view> tap,
                                             std::optional<std::string> install_path);

// The components of one listing line: the full name (a tap before its last
// "/"), one space, then the installed versions; each version is one
// component whose path is "{base}/{name}/{version}" when the base is known.
// A line without versions gives one component without version or path.
std::vector<Component> parse_brew_line(std::string_view line, const std::optional<std::string>& base);

// The components of a listing's whole standard output, line by line ("\n",
// with a "\r" before it removed). Output that is not valid UTF-8 gives none,
// after WARN "brew stdout was not valid UTF-8; skipping".
std::vector<Component> parse_brew_listing(std::string_view output, const std::optional<std::string>& base);

// `brew FLAG` ("--cellar" or "--caskroom") under `limit`: its trimmed
// standard output, or none when it cannot run, times out, fails, prints
// something that is not UTF-8 or prints nothing.
std::optional<std::string> brew_dir(const std::filesystem::path& brew, std::string_view flag,
                                    std::chrono::nanoseconds limit);

// One listing run under `limit`; whatever it printed is used, whatever its
// exit status. Nothing when it cannot run or times out.
std::vector<Component> collect_brew_kind(const std::filesystem::path& brew, const std::vector<std::string>& args,
                                         std::chrono::nanoseconds limit, const std::optional<std::string>& base);

// The components of osquery's rows (a row without "name" is skipped).
std::vector<Component> from_osquery_rows(const osquery::Rows& rows);

class HomebrewCollector {
public:
    explicit HomebrewCollector(const Context& context) : context_(context) {}

    Result<std::vector<Component>> collect() const;

private:
    Context context_;
};

}  // namespace nimbrel_endpoint_cli::collectors::homebrew
