// Package URLs ("pkg:npm/babel/core@7.22.0") in their canonical text form.
//
// The text is "pkg:", the type, "/", each namespace segment followed by "/",
// the name, and "@" with the version when there is one. Qualifiers and
// subpaths are never produced. The name and every namespace segment are
// percent-encoded for each control byte (below 0x20, and 0x7F), each byte of
// a non-ASCII character, the space, '"', '`' and the characters
// # % + / ; < = > ? @ [ \ ] ^ { | }; the version for the same set except
// "/". Each escape is "%" and two upper-case hexadecimal digits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::utils::purl {

// The percent-encoding of a name or namespace segment, and of a version.
std::string encode_segment(std::string_view text);  // name, namespace segment
std::string encode_version(std::string_view text);

class PackageUrl {
public:
    // A package URL of `type` with `name`. The type is lower-cased and must be
    // ASCII letters, digits, '.', '+' or '-' and must not start with a digit;
    // anything else is refused. Type rules applied to the name: "npm" and
    // "pypi" names are lower-cased, and "pypi" names have "_" replaced by "-".
    // Namespaces keep their case for every type.
    static Result<PackageUrl> create(std::string_view type, std::string_view name);

    // The namespace, its segments separated by "/". Empty segments are
    // dropped when rendering; a namespace without segments is none.
    PackageUrl& with_namespace(std::string_view ns);
    PackageUrl& with_version(std::string_view version);

    const std::string& type() const { return type_; }
    const std::string& name() const { return name_; }
    const std::optional<std::string>& ns() const { return namespace_; }
    const std::optional<std::string>& version() const { return version_; }

    // The canonical text form.
    std::string to_string() const;

private:
    PackageUrl() = default;
    std::string type_;
    std::optional<std::string> namespace_;
    std::string name_;
    std::optional<std::string> version_;
};

}  // namespace nimbrel_endpoint_cli::utils::purl
