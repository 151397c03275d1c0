/*
 * Computes the SHA-256 digest of a byte string in one OpenSSL call and returns it as lower-case
 * hexadecimal text.
 */
#include "utils/sha256.hpp"

#include <openssl/evp.h>

namespace nimbrel_endpoint_cli::utils {

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
        return std::string(64, '0');
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned int i = 0; i < len; ++i) {
        // High half first, two digits per byte, so 0x0a becomes "0a".
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0f];
    }
    return out;
}

}  // namespace nimbrel_endpoint_cli::utils
