// Homebrew formulae and casks from osquery or from brew's listings.
#include "collectors/homebrew.hpp"

#include <utility>

#include "log.hpp"
#include "utils/purl.hpp"
#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::collectors::homebrew {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Lists Homebrew packages from osquery's rows or, when those give nothing, by running brew. On the
// brew route, collect() first asks for the cellar and caskroom directories, then runs the formula
// and cask listings, whose output parse_brew_listing splits into lines and parse_brew_line into
// components. Both routes build their components here, where name and version are trimmed and a
// blank name, or one that makes no package URL, drops the package. A failed tool run narrows the
// result and does not make collect() return an error.
std::optional<Component> make_brew_component(std::string_view name, std::string_view version,
                                             std::optional<std::string_view> tap,
                                             std::optional<std::string> install_path) {
    const std::string_view trimmed_name = utils::trim_unicode(name);
    if (trimmed_name.empty()) {
        NLOG_WARN(kTarget, "dropping package with empty name", log::field("collector", "homebrew"));
        return std::nullopt;
    }
    const std::string_view trimmed_version = utils::trim_unicode(version);
    // "brew" is a valid type and takes any tap as its namespace.
    auto purl = utils::purl::PackageUrl::create("brew", trimmed_name);
    if (!purl.ok()) return std::nullopt;
    if (tap) purl->with_namespace(*tap);
    if (!trimmed_version.empty()) purl->with_version(trimmed_version);

    Component c;
    c.type = ComponentType::Package;
    c.provider = ComponentProvider::Brew;
    c.namespace_ = "brew";
    c.name = std::string(trimmed_name);
    c.version = std::string(trimmed_version);
    c.purl = purl->to_string();
    PackageDetails details;
    if (install_path) details.paths.push_back(std::move(*install_path));
    c.details = ComponentDetails(std::move(details));
    return c;
}

std::vector<Component> parse_brew_line(std::string_view line, const std::optional<std::string>& base) {
    std::vector<Component> out;
    // Cuts at the first space only, so "user/tools/foo 1.0 1.1" gives the full name
    // "user/tools/foo" and the rest "1.0 1.1".
    const auto space = line.find(' ');
    const std::string_view first = space == std::string_view::npos ? line : line.substr(0, space);
    const std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);

    const std::string_view full_name = utils::trim_unicode(first);
    // Blank lines and lines that start with a space end here, before make_brew_component could log
    // a warning for them.
    if (full_name.empty()) return out;
    std::optional<std::string_view> tap;
    std::string_view name = full_name;
    // The last "/" separates the tap: "user/tools/foo" gives tap "user/tools" and name "foo". A
    // trailing "/" leaves an empty name, which make_brew_component drops.
    if (const auto slash = full_name.rfind('/'); slash != std::string_view::npos) {
        tap = full_name.substr(0, slash);
        name = full_name.substr(slash + 1);
    }

    const std::vector<std::string_view> versions = utils::split_unicode_white_space(rest);
    if (versions.empty()) {
        if (auto c = make_brew_component(name, "", tap, std::nullopt)) out.push_back(std::move(*c));
        return out;
    }
    // With base "/opt/homebrew/Cellar", the line "foo 1.0 1.1" gives two components, with paths
    // "/opt/homebrew/Cellar/foo/1.0" and "/opt/homebrew/Cellar/foo/1.1". The tap is not part of
    // the path.
    for (std::string_view version : versions) {
        std::optional<std::string> path;
        if (base) {
            path = *base;
            *path += '/';
            *path += name;
            *path += '/';
            *path += version;
        }
        if (auto c = make_brew_component(name, version, tap, std::move(path))) out.push_back(std::move(*c));
    }
    return out;
}

std::vector<Component> parse_brew_listing(std::string_view output, const std::optional<std::string>& base) {
    std::vector<Component> out;
    // The check covers the whole output, so one invalid byte discards the valid lines too.
    if (!utils::is_valid_utf8(output)) {
        NLOG_WARN(kTarget, "brew stdout was not valid UTF-8; skipping", log::field("collector", "homebrew"));
        return out;
    }
    std::size_t start = 0;
    while (start < output.size()) {
        const auto nl = output.find('\n', start);
        std::string_view line = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        for (Component& c : parse_brew_line(line, base)) out.push_back(std::move(c));
        // A last line without "\n" has been parsed by now. Output that ends in "\n" leaves through
        // the loop condition instead, with no extra empty line.
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::optional<std::string> brew_dir(const fs::path& brew, std::string_view flag, std::chrono::nanoseconds limit) {
    auto out = run_tool(brew, {std::string(flag)}, limit);
    if (!out || !out->status.success()) return std::nullopt;
    if (!utils::is_valid_utf8(out->stdout_bytes)) return std::nullopt;
    // The result becomes the front part of install paths, so a line break left at its end would
    // land in the middle of each path.
    const std::string_view text = utils::trim_unicode(out->stdout_bytes);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::vector<Component> collect_brew_kind(const fs::path& brew, const std::vector<std::string>& args,
                                         std::chrono::nanoseconds limit, const std::optional<std::string>& base) {
    auto out = run_tool(brew, args, limit);
    // The exit status is not looked at, unlike in brew_dir, so what a failing listing did print is
    // still parsed.
    if (!out) return {};
    return parse_brew_listing(out->stdout_bytes, base);
}

std::vector<Component> from_osquery_rows(const osquery::Rows& rows) {
    std::vector<Component> out;
    for (const osquery::Row& row : rows) {
        const auto name = row.find("name");
        if (name == row.end()) continue;
        const auto version = row.find("version");
        const auto prefix = row.find("prefix");
        std::optional<std::string> path;
        // The install path comes from the "prefix" column; a missing or empty one leaves the
        // component without a path.
        if (prefix != row.end() && !prefix->second.empty()) path = prefix->second;
        if (auto c = make_brew_component(name->second, version != row.end() ? version->second : std::string(),
                                         std::nullopt, std::move(path))) {
            out.push_back(std::move(*c));
        }
    }
    return out;
}

namespace {

std::optional<std::vector<Component>> from_osquery(const Context& context) {
    auto rows = osquery_rows(context, kOsquerySql);
    if (!rows) return std::nullopt;
    return from_osquery_rows(*rows);
}

std::chrono::nanoseconds time_left(Clock::time_point deadline) {
    const auto now = Clock::now();
    // Stops at zero, so a passed deadline never turns into a negative limit.
    if (now >= deadline) return std::chrono::nanoseconds::zero();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
}

}  // namespace

Result<std::vector<Component>> HomebrewCollector::collect() const {
    log::Span span(log::Level::Info, kTarget, "collect", {log::field("collector", "homebrew")});
    // Once osquery has returned rows, brew is not run, even if each of them was dropped and the
    // list is empty.
    if (auto rows = from_osquery(context_)) return std::move(*rows);

    const auto brew = find_tool(context_, "brew");
    if (!brew) return std::vector<Component>{};
    // Each directory query has its own limit, outside the listings' budget. When one gives
    // nothing, that kind is still listed, only without paths.
    const std::optional<std::string> cellar = brew_dir(*brew, "--cellar", context_.limits.brew_dir);
    const std::optional<std::string> caskroom = brew_dir(*brew, "--caskroom", context_.limits.brew_dir);

    // The two listings share one budget, counted from here.
    const Clock::time_point deadline = Clock::now() + context_.limits.brew_listings;
    std::vector<Component> out = collect_brew_kind(*brew, kFormulaArgs, time_left(deadline), cellar);
    // The time left must be taken after the formula listing has ended: if that used 12 of 30
    // seconds, the casks get 18.
    std::vector<Component> casks = collect_brew_kind(*brew, kCaskArgs, time_left(deadline), caskroom);
    out.reserve(out.size() + casks.size());
    for (Component& c : casks) out.push_back(std::move(c));
    return out;
}

}  // namespace nimbrel_endpoint_cli::collectors::homebrew
