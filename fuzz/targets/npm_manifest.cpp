// The package.json reader of the npm collectors (parse_manifest), and the
// component made from what it reads. Input: any bytes, read as a manifest.
//
// Properties: the reader gives what the strict document says of "name" and
// "version" (text or null; a repeated one, another type or a document that
// is not an object make it unreadable; a blank version gives none); the
// version is never blank and the name is trimmed and not empty; the npm
// component of the result writes and reads back unchanged.
#include <optional>
#include <string>

#include "collectors/mod.hpp"
#include "collectors/npm.hpp"
#include "support/fuzz.hpp"
#include "utils/json.hpp"
#include "utils/utf8.hpp"

namespace collectors = nimbrel_endpoint_cli::collectors;
namespace npm = nimbrel_endpoint_cli::collectors::npm;
namespace json = nimbrel_endpoint_cli::utils::json;
namespace utils = nimbrel_endpoint_cli::utils;

namespace {

// The manifest as the strict document reads it.
std::optional<npm::Manifest> expected_manifest(std::string_view bytes) {
    auto doc = json::parse(bytes);
    if (!doc.ok() || !doc->is_object()) return std::nullopt;
    const json::Value* name = nullptr;
    const json::Value* version = nullptr;
    for (const json::Member& m : doc->members()) {
        const json::Value** slot = m.key == "name" ? &name : m.key == "version" ? &version : nullptr;
        if (slot == nullptr) continue;
        if (*slot != nullptr) return std::nullopt;  // given twice
        if (!m.value.is_string() && !m.value.is_null()) return std::nullopt;
        *slot = &m.value;
    }
    if (version == nullptr || !version->is_string()) return std::nullopt;
    if (utils::trim_unicode(version->as_string()).empty()) return std::nullopt;
    npm::Manifest m;
    m.version = version->as_string();
    if (name != nullptr && name->is_string()) {
        std::string trimmed(utils::trim_unicode(name->as_string()));
        if (!trimmed.empty()) m.name = std::move(trimmed);
    }
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = nimbrel_fuzz::as_text(data, size);
    const std::optional<npm::Manifest> m = npm::parse_manifest(bytes);
    // Whether a leading byte-order mark is accepted is the reader's own rule.
    if (bytes.substr(0, 3) != "\xEF\xBB\xBF") FUZZ_CHECK(m == expected_manifest(bytes));
    if (!m) return 0;
    FUZZ_CHECK(!utils::trim_unicode(m->version).empty());
    if (m->name) {
        FUZZ_CHECK(!m->name->empty());
        FUZZ_CHECK(utils::trim_unicode(*m->name) == *m->name);
    }
    const std::string name = m->name.value_or("fallback-dir-name");
    const collectors::Component c = npm::npm_component(name, m->version, {"/home/u/project/node_modules/x"});
    FUZZ_CHECK(c.purl == npm::npm_purl(name, m->version));
    auto back = collectors::components_from_json_text(collectors::components_to_json_text({c}));
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(back->size() == 1 && back->front() == c);
    return 0;
}
