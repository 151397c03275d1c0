// The check of a fetched endpoint policy before it is stored. Input: any
// bytes, as the response body decoded as UTF-8 (invalid sequences replaced).
//
// Properties: an accepted body is not empty; deep nesting is refused, never
// a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/policy_sync.hpp"
#include "utils/utf8.hpp"

namespace policy_sync = nimbrel_endpoint_cli::cmd::policy_sync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body =
        nimbrel_endpoint_cli::utils::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    if (policy_sync::check_policy_body(body).ok() && body.empty()) __builtin_trap();
    return 0;
}
