// The .condarc reader of the Python collectors (pypi
// parse_condarc_envs_dirs) and the turning of its entries into
// directories (condarc_entry_dir). Input: any bytes, read as a .condarc.
//
// Properties: a list only comes from text that is UTF-8 without a NUL
// byte; the list written back as YAML (each entry a double-quoted scalar
// or null) reads back as the same list; every directory is absolute, holds
// no NUL byte, and lies in the home unless its entry is an absolute path.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "collectors/pypi.hpp"
#include "support/fuzz.hpp"
#include "utils/utf8.hpp"

namespace pypi = nimbrel_endpoint_cli::collectors::pypi;
namespace utils = nimbrel_endpoint_cli::utils;

namespace {

// A double-quoted YAML scalar holding `text` (valid UTF-8): every control
// character, line separator and byte-order mark as an escape.
std::string yaml_quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t n = utils::decode_utf8_at(text, i, cp, bad);
        if (n == 0) return {};
        if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
                   cp == 0xFEFF) {
            out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = nimbrel_fuzz::as_text(data, size);
    const auto entries = pypi::parse_condarc_envs_dirs(text);
    if (!entries) return 0;
    FUZZ_CHECK(utils::is_valid_utf8(text));
    FUZZ_CHECK(text.find('\0') == std::string_view::npos);

    std::string again = "envs_dirs:";
    if (entries->empty()) again += " []";
    for (const auto& entry : *entries) {
        FUZZ_CHECK(!entry || utils::is_valid_utf8(*entry));
        again += "\n  - ";
        again += entry ? yaml_quoted(*entry) : std::string("~");
    }
    again += "\n";
    FUZZ_CHECK(pypi::parse_condarc_envs_dirs(again) == entries);

    const std::filesystem::path home = "/home/u";
    for (const auto& entry : *entries) {
        const auto dir = pypi::condarc_entry_dir(home, entry);
        if (!dir) continue;
        FUZZ_CHECK(entry && !entry->empty());
        FUZZ_CHECK(dir->is_absolute());
        FUZZ_CHECK(dir->native().find('\0') == std::string::npos);
        if (entry->front() != '/') FUZZ_CHECK(dir->native().rfind("/home/u", 0) == 0);
    }
    return 0;
}
