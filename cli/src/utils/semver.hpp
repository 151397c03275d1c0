// Semantic versions (SemVer 2.0.0): strict parsing, precedence and the total
// order used when deciding whether a published release is newer.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::utils::semver {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers, in order
    std::vector<std::string> build;  // build-metadata identifiers, in order

    // "1.2.3-rc.1+build.7"
    std::string to_string() const;
    bool operator==(const Version&) const = default;
};

// Parses the whole text strictly: MAJOR.MINOR.PATCH with optional
// "-PRE" and "+BUILD" parts, no leading zeros in numbers, no white space, no
// "v" prefix. The error names what is wrong ("unexpected end of input",
// "invalid leading zero", "unexpected character 'x' after patch version
// number", ...).
Result<Version> parse(std::string_view text);

// SemVer precedence: major, minor and patch numerically, then the pre-release
// part (a version without one is higher; identifiers compared in turn,
// numeric ones numerically and below alphanumeric ones, which compare as
// ASCII text; a longer list is higher when all before are equal). Build
// metadata is ignored, so 1.0.0+a and 1.0.0+b are equivalent here.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

// The total order: precedence, then build metadata (none is lower than
// some; identifiers compared in turn, all-digit ones numerically and below
// the others, which compare as ASCII text; a longer list is higher when all
// before are equal). Only versions equal in all five parts are equivalent.
std::strong_ordering compare_total(const Version& a, const Version& b);

}  // namespace nimbrel_endpoint_cli::utils::semver
