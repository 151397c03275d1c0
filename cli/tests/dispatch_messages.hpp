// The two refusals of dispatch, as the user reads them.
#pragma once

namespace nimbrel_endpoint_cli {

inline constexpr const char* kInstallMessage =
    "API key is required when installing the daemon; set the NIMBREL_API_KEY environment variable or pass "
    "--api-key";
inline constexpr const char* kPolicyMessage =
    "API key is required for policy sync; set the NIMBREL_API_KEY environment variable or pass --api-key";

}  // namespace nimbrel_endpoint_cli
