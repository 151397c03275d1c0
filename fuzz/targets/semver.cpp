// Semantic versions (utils/semver). Input: the version text; when it holds
// line feeds (which no version does), up to three versions separated by them.
//
// Properties: a version that parses is written back as exactly its text;
// both orders are antisymmetric and transitive, the total order refines
// precedence, and only equal versions are equivalent in it.
#include <compare>
#include <optional>
#include <vector>

#include "support/fuzz.hpp"
#include "utils/semver.hpp"

namespace semver = nimbrel_endpoint_cli::utils::semver;

namespace {

std::strong_ordering reversed(std::strong_ordering o) { return 0 <=> o; }

void check_pair(const semver::Version& a, const semver::Version& b) {
    const auto p = semver::compare_precedence(a, b);
    const auto t = semver::compare_total(a, b);
    FUZZ_CHECK(semver::compare_precedence(b, a) == reversed(p));
    FUZZ_CHECK(semver::compare_total(b, a) == reversed(t));
    if (p != 0) FUZZ_CHECK(t == p);
    FUZZ_CHECK((t == 0) == (a == b));
    if (a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre) FUZZ_CHECK(p == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = nimbrel_fuzz::split(nimbrel_fuzz::as_text(data, size), '\n', 3);
    std::vector<semver::Version> versions;
    for (std::string_view text : parts) {
        auto v = semver::parse(text);
        if (!v.ok()) {
            FUZZ_CHECK(!v.error().display().empty());
            continue;
        }
        FUZZ_CHECK(v->to_string() == text);
        auto again = semver::parse(v->to_string());
        FUZZ_CHECK(again.ok() && again.value() == v.value());
        FUZZ_CHECK(semver::compare_total(*v, *v) == 0);
        versions.push_back(std::move(v).value());
    }
    for (const auto& a : versions)
        for (const auto& b : versions) check_pair(a, b);
    if (versions.size() == 3) {
        for (auto cmp : {semver::compare_precedence, semver::compare_total}) {
            const auto& a = versions[0];
            const auto& b = versions[1];
            const auto& c = versions[2];
            if (cmp(a, b) <= 0 && cmp(b, c) <= 0) FUZZ_CHECK(cmp(a, c) <= 0);
            if (cmp(a, b) >= 0 && cmp(b, c) >= 0) FUZZ_CHECK(cmp(a, c) >= 0);
        }
    }
    return 0;
}
