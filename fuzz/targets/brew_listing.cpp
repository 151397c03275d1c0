// The Homebrew listing reader (parse_brew_listing, parse_brew_line) and the
// brew components. Input: any bytes, read as brew's standard output; a base
// directory is used when the input's first byte is odd.
//
// Properties: output that is not UTF-8 gives nothing; every component has a
// trimmed, non-empty name without "/", the provider brew, a package URL of
// type "brew" and at most one path, "{base}/{name}/{version}" (the name as
// listed, which trims to the component's); the components write and read
// back unchanged.
#include <optional>
#include <string>

#include "collectors/homebrew.hpp"
#include "collectors/mod.hpp"
#include "support/fuzz.hpp"
#include "utils/utf8.hpp"

namespace collectors = nimbrel_endpoint_cli::collectors;
namespace brew = nimbrel_endpoint_cli::collectors::homebrew;
namespace utils = nimbrel_endpoint_cli::utils;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = nimbrel_fuzz::as_text(data, size);
    std::optional<std::string> base;
    if (size > 0 && (data[0] & 1) != 0) base = "/home/linuxbrew/.linuxbrew/Cellar";
    const auto found = brew::parse_brew_listing(bytes, base);
    if (!utils::is_valid_utf8(bytes)) FUZZ_CHECK(found.empty());
    for (const collectors::Component& c : found) {
        FUZZ_CHECK(!c.name.empty() && utils::trim_unicode(c.name) == c.name);
        FUZZ_CHECK(c.name.find('/') == std::string::npos);
        FUZZ_CHECK(utils::trim_unicode(c.version) == c.version);
        FUZZ_CHECK(c.provider == collectors::ComponentProvider::Brew && c.namespace_ == "brew");
        FUZZ_CHECK(c.purl.starts_with("pkg:brew/"));
        const auto& paths = std::get<collectors::PackageDetails>(*c.details).paths;
        FUZZ_CHECK(paths.size() <= 1);
        if (!paths.empty()) {
            FUZZ_CHECK(base && !c.version.empty());
            // The listed name, before the component's trim, names the folder.
            const std::string& path = paths.front();
            const std::string prefix = *base + "/";
            const std::string suffix = "/" + c.version;
            FUZZ_CHECK(path.starts_with(prefix) && path.ends_with(suffix) && path.size() > prefix.size() + suffix.size());
            const std::string listed = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
            FUZZ_CHECK(utils::trim_unicode(listed) == c.name);
        }
    }
    auto back = collectors::components_from_json_text(collectors::components_to_json_text(found));
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(*back == found);
    return 0;
}
