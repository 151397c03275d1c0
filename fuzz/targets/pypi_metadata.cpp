// The METADATA reader of the Python collectors (pypi parse_metadata), the
// dist-info name rule and the component made from what the reader gives.
// Input: any bytes, read as a METADATA file.
//
// Properties: a result only comes from text that is all UTF-8, with a name
// and a version that are not empty and are trimmed, on one line each; CRLF
// line ends read as LF ones; once a result is read, nothing appended after
// the text changes it (the reader stops when it has both headers); the
// pypi component of the result writes and reads back unchanged, and its
// package URL is pypi_purl of its name and version.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "collectors/mod.hpp"
#include "collectors/pypi.hpp"
#include "support/fuzz.hpp"
#include "utils/utf8.hpp"

namespace collectors = nimbrel_endpoint_cli::collectors;
namespace pypi = nimbrel_endpoint_cli::collectors::pypi;
namespace utils = nimbrel_endpoint_cli::utils;

namespace {

std::string crlf_to_lf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = nimbrel_fuzz::as_text(data, size);
    const std::optional<pypi::NameVersion> nv = pypi::parse_metadata(bytes);
    FUZZ_CHECK(nv == pypi::parse_metadata(crlf_to_lf(bytes)));
    // The first line as a directory name: the rule never accepts bad UTF-8.
    const std::string_view first = bytes.substr(0, bytes.find('\n'));
    if (pypi::is_dist_info_name(first)) {
        FUZZ_CHECK(utils::is_valid_utf8(first));
        FUZZ_CHECK(first.size() >= 10 && first.substr(first.size() - 10) == ".dist-info");
    }
    if (!nv) return 0;
    FUZZ_CHECK(utils::is_valid_utf8(bytes));
    for (const std::string* value : {&nv->name, &nv->version}) {
        FUZZ_CHECK(!value->empty());
        FUZZ_CHECK(utils::trim_unicode(*value) == *value);
        FUZZ_CHECK(value->find('\n') == std::string::npos);
    }
    FUZZ_CHECK(pypi::parse_metadata(std::string(bytes) + "\nName: other\nVersion: 0\n") == nv);
    const collectors::Component c = pypi::pypi_component(nv->name, nv->version, {"/home/u/.venv/lib/python3.11/site-packages"});
    FUZZ_CHECK(c.name == nv->name && c.version == nv->version && c.namespace_ == "pypi");
    FUZZ_CHECK(c.purl == pypi::pypi_purl(nv->name, nv->version));
    FUZZ_CHECK(c.purl.rfind("pkg:pypi/", 0) == 0);
    auto back = collectors::components_from_json_text(collectors::components_to_json_text({c}));
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(back->size() == 1 && back->front() == c);
    return 0;
}
