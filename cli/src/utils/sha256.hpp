// SHA-256 digests in their usual written form.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel_endpoint_cli::utils {

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits. Only an
// OpenSSL without SHA-256 fails; the digest is then 64 zeros.
std::string sha256_hex(std::string_view bytes);

}  // namespace nimbrel_endpoint_cli::utils
