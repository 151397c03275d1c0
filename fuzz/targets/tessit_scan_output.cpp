// The scanner's standard output: the findings reader and the mapping of
// every finding it accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "alerts/tessit.hpp"
#include "log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace lg = nimbrel_endpoint_cli::log;
    static const bool quiet = [] {
        lg::install(lg::LoggerConfig{*lg::Filter::parse("off"), false, nullptr, {}});
        return true;
    }();
    (void)quiet;
    namespace tessit = nimbrel_endpoint_cli::alerts::tessit;
    auto result = tessit::parse_scan_result(std::string_view(reinterpret_cast<const char*>(data), size));
    if (result.ok()) {
        for (const auto& finding : result.value().findings) (void)tessit::map_finding(finding);
    }
    return 0;
}
