// The reader of Poetry's config.toml in the Python collectors (pypi
// parse_poetry_config) and the directory it names (poetry_virtualenvs_dir).
// Input: any bytes, read as config.toml.
//
// Properties: a result only comes from UTF-8 text; the result written back
// as TOML (basic strings, controls escaped) reads back the same; the directory is absolute and holds no NUL
// byte.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "collectors/pypi.hpp"
#include "support/fuzz.hpp"
#include "utils/utf8.hpp"

namespace pypi = nimbrel_endpoint_cli::collectors::pypi;
namespace utils = nimbrel_endpoint_cli::utils;

namespace {

// A TOML basic string holding `text` (valid UTF-8), every control
// character escaped.
std::string toml_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20 || b == 0x7F) {
            out += fmt::format("\\u{:04X}", static_cast<unsigned>(b));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = nimbrel_fuzz::as_text(data, size);
    const auto config = pypi::parse_poetry_config(text);
    if (!config) return 0;
    FUZZ_CHECK(utils::is_valid_utf8(text));

    std::string again;
    if (config->cache_dir) again += "cache-dir = " + toml_quoted(*config->cache_dir) + "\n";
    if (config->virtualenvs_path) again += "[virtualenvs]\npath = " + toml_quoted(*config->virtualenvs_path) + "\n";
    FUZZ_CHECK(pypi::parse_poetry_config(again) == config);

    const auto dir = pypi::poetry_virtualenvs_dir("/home/u", *config);
    if (dir) {
        FUZZ_CHECK(dir->is_absolute());
        FUZZ_CHECK(dir->native().find('\0') == std::string::npos);
    }
    return 0;
}
