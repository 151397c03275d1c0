// Package URLs: the builder (utils/purl) and the npm package URL
// (npm_purl). Input: up to four texts separated by line feeds: type, name,
// namespace and version (the npm URL takes the name and the version).
//
// Properties: the text is printable ASCII; it starts with "pkg:", the
// lower-cased type and "/"; cut at its separators and percent-decoded it
// gives back the namespace segments, the name and the version; an npm name
// "@scope/name" gives the scope as the namespace.
#include <string>
#include <vector>

#include "collectors/npm.hpp"
#include "support/fuzz.hpp"
#include "utils/purl.hpp"
#include "utils/url.hpp"
#include "utils/utf8.hpp"

namespace purl = nimbrel_endpoint_cli::utils::purl;
namespace url = nimbrel_endpoint_cli::utils::url;
namespace utils = nimbrel_endpoint_cli::utils;
namespace npm = nimbrel_endpoint_cli::collectors::npm;

namespace {

struct Pieces {
    std::string type;
    std::vector<std::string> namespace_segments;
    std::string name;
    std::optional<std::string> version;
};

// Cuts a package URL text at its separators: the first "/" after the type,
// the last "@" (never escaped in a name or version otherwise), the "/"s of
// the path. Each part is percent-decoded.
Pieces cut(std::string_view text) {
    FUZZ_CHECK(text.rfind("pkg:", 0) == 0);
    text.remove_prefix(4);
    const auto slash = text.find('/');
    FUZZ_CHECK(slash != std::string_view::npos);
    Pieces p;
    p.type = std::string(text.substr(0, slash));
    text.remove_prefix(slash + 1);
    const auto at = text.find('@');
    if (at != std::string_view::npos) {
        p.version = url::percent_decode(text.substr(at + 1));
        FUZZ_CHECK(text.substr(at + 1).find('@') == std::string_view::npos);
        text = text.substr(0, at);
    }
    for (auto s = text.find('/'); s != std::string_view::npos; s = text.find('/')) {
        FUZZ_CHECK(s > 0);  // empty segments are dropped
        p.namespace_segments.push_back(url::percent_decode(text.substr(0, s)));
        text.remove_prefix(s + 1);
    }
    p.name = url::percent_decode(text);
    return p;
}

std::vector<std::string> segments(std::string_view ns) {
    std::vector<std::string> out;
    for (std::string_view part : nimbrel_fuzz::split(ns, '/', ns.size() + 1)) {
        if (!part.empty()) out.emplace_back(part);
    }
    return out;
}

void check_printable(std::string_view text) {
    for (unsigned char c : text) FUZZ_CHECK(c > 0x20 && c < 0x7F);
}

std::string lower_name(std::string_view name) {
    return utils::is_valid_utf8(name) ? utils::unicode_lower(name) : utils::ascii_lower(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = nimbrel_fuzz::split(nimbrel_fuzz::as_text(data, size), '\n', 4);
    const std::string_view type = parts[0];
    const std::string_view name = parts.size() > 1 ? parts[1] : std::string_view();
    const std::string_view ns = parts.size() > 2 ? parts[2] : std::string_view();
    const std::optional<std::string_view> version =
        parts.size() > 3 ? std::optional<std::string_view>(parts[3]) : std::nullopt;

    FUZZ_CHECK(url::percent_decode(purl::encode_segment(name)) == name);
    FUZZ_CHECK(url::percent_decode(purl::encode_version(name)) == name);
    FUZZ_CHECK(purl::encode_segment(name).find('/') == std::string::npos);

    auto made = purl::PackageUrl::create(type, name);
    if (made.ok()) {
        if (!ns.empty()) made->with_namespace(ns);
        if (version) made->with_version(*version);
        const std::string text = made->to_string();
        check_printable(text);
        const Pieces p = cut(text);
        FUZZ_CHECK(p.type == utils::ascii_lower(type));
        FUZZ_CHECK(p.type == made->type());
        FUZZ_CHECK(p.namespace_segments == segments(ns));
        FUZZ_CHECK(p.name == made->name());
        FUZZ_CHECK(p.version == (version ? std::optional<std::string>(std::string(*version)) : std::nullopt));
        if (p.type != "npm" && p.type != "pypi") FUZZ_CHECK(p.name == name);
    }

    // npm: the name, and the version when not empty.
    const std::string_view npm_version = version.value_or(ns);
    const std::string text = npm::npm_purl(name, npm_version);
    check_printable(text);
    const Pieces p = cut(text);
    FUZZ_CHECK(p.type == "npm");
    FUZZ_CHECK(p.version == (npm_version.empty() ? std::nullopt : std::optional<std::string>(npm_version)));
    const auto slash = name.find('/', 1);
    if (!name.empty() && name.front() == '@' && slash != std::string_view::npos) {
        FUZZ_CHECK(p.namespace_segments == segments(name.substr(1, slash - 1)));
        FUZZ_CHECK(p.name == lower_name(name.substr(slash + 1)));
    } else {
        FUZZ_CHECK(p.namespace_segments.empty());
        FUZZ_CHECK(p.name == lower_name(name));
    }
    return 0;
}
