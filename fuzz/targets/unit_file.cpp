// The readers and editors of the daemon's unit files. Input: any bytes, read
// as a service or timer unit.
//
// Properties: the escapes of a unit file come back exactly; the edited text
// names the new value; without carriage returns (a bare one at the end of a
// last line is kept, one before a line feed dropped), editing twice gives
// what editing once gave.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/reconfigure.hpp"
#include "cmd/set_interval.hpp"
#include "cmd/units.hpp"

namespace units = nimbrel_endpoint_cli::cmd::units;
namespace reconfigure = nimbrel_endpoint_cli::cmd::reconfigure;
namespace set_interval = nimbrel_endpoint_cli::cmd::set_interval;

#define UNIT_CHECK(cond) \
    do {                 \
        if (!(cond)) __builtin_trap(); \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    UNIT_CHECK(units::unescape_argument(units::escape_argument(text)) == text);
    UNIT_CHECK(units::unescape_specifiers(units::escape_specifiers(text)) == text);

    if (auto words = units::exec_start_words(text)) UNIT_CHECK(!words->empty());
    if (auto dir = units::install_dir_from_service(text)) UNIT_CHECK(!dir->empty());

    const bool plain = text.find('\r') == std::string_view::npos;
    const std::string endpoint = "https://e.example/%7E$x\\y";
    if (auto edited = reconfigure::replace_endpoint_in_service(text, endpoint); edited.ok()) {
        auto again = reconfigure::replace_endpoint_in_service(edited.value(), endpoint);
        UNIT_CHECK(again.ok());
        UNIT_CHECK(!plain || again.value() == edited.value());
        UNIT_CHECK(edited.value().find("--endpoint \"" + units::escape_argument(endpoint) + "\"") != std::string::npos);
    }

    if (auto edited = set_interval::replace_on_unit_active_sec(text, 600); edited.ok()) {
        auto again = set_interval::replace_on_unit_active_sec(edited.value(), 600);
        UNIT_CHECK(again.ok());
        UNIT_CHECK(!plain || again.value() == edited.value());
        UNIT_CHECK(edited.value().find("OnUnitActiveSec=600") != std::string::npos);
    }
    return 0;
}
