// The order of version-folder names (version_dir_cmp, newest_version_dir).
// Input: up to three names, cut at line feeds.
//
// Properties: a total order: only identical names are equal, swapping the
// names reverses the result, it is transitive; the newest of the names is
// one of them and none is greater.
#include <string>
#include <vector>

#include "collectors/browser_extensions.hpp"
#include "support/fuzz.hpp"

namespace bx = nimbrel_endpoint_cli::collectors::browser_extensions;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = nimbrel_fuzz::split(nimbrel_fuzz::as_text(data, size), '\n', 3);
    std::vector<std::string> names(parts.begin(), parts.end());
    for (const std::string& a : names) {
        for (const std::string& b : names) {
            const auto ab = bx::version_dir_cmp(a, b);
            FUZZ_CHECK((ab == 0) == (a == b));
            FUZZ_CHECK(bx::version_dir_cmp(b, a) == (0 <=> ab));
            for (const std::string& c : names) {
                if (ab < 0 && bx::version_dir_cmp(b, c) < 0) FUZZ_CHECK(bx::version_dir_cmp(a, c) < 0);
            }
        }
    }
    const auto newest = bx::newest_version_dir(names);
    FUZZ_CHECK(newest.has_value());
    bool listed = false;
    for (const std::string& n : names) {
        listed = listed || n == *newest;
        FUZZ_CHECK(bx::version_dir_cmp(n, *newest) <= 0);
    }
    FUZZ_CHECK(listed);
    return 0;
}
