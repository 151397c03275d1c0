// The editor of the daemon's environment file. Input: any bytes, read as the
// file's text.
//
// Properties: the result ends with a line end and holds the new key line;
// without carriage returns, editing it again with the same key changes
// nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/reconfigure.hpp"

namespace reconfigure = nimbrel_endpoint_cli::cmd::reconfigure;

#define ENV_CHECK(cond) \
    do {                \
        if (!(cond)) __builtin_trap(); \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string edited = reconfigure::replace_api_key_in_env(text, "fuzz-key");
    ENV_CHECK(!edited.empty() && edited.back() == '\n');
    ENV_CHECK(edited.find("NIMBREL_API_KEY=\"fuzz-key\"\n") != std::string::npos);
    if (text.find('\r') == std::string_view::npos) {
        ENV_CHECK(reconfigure::replace_api_key_in_env(edited, "fuzz-key") == edited);
    }
    return 0;
}
