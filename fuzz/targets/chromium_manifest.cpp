// The manifest.json reader of the Chromium-family walk
// (parse_chromium_manifest), the display name drawn from it and the
// component made of it. Input: any bytes, read as a manifest.
//
// Properties: the reader gives what the strict document says of "name",
// "version" and "default_locale" (text or null; a repeated one, another type
// or a document that is not an object make it unreadable); a name that is
// no message reference is the display name as it is, an unresolved
// reference gives the id; the component writes and reads back unchanged.
#include <optional>
#include <string>

#include "collectors/browser_extensions.hpp"
#include "collectors/mod.hpp"
#include "support/fuzz.hpp"
#include "utils/json.hpp"

namespace collectors = nimbrel_endpoint_cli::collectors;
namespace bx = nimbrel_endpoint_cli::collectors::browser_extensions;
namespace json = nimbrel_endpoint_cli::utils::json;

namespace {

std::optional<bx::ChromiumManifest> expected_manifest(std::string_view bytes) {
    auto doc = json::parse(bytes);
    if (!doc.ok() || !doc->is_object()) return std::nullopt;
    bx::ChromiumManifest m;
    const json::Value* seen[3] = {nullptr, nullptr, nullptr};
    std::optional<std::string>* slots[3] = {&m.name, &m.version, &m.default_locale};
    for (const json::Member& member : doc->members()) {
        const int i = member.key == "name" ? 0 : member.key == "version" ? 1 : member.key == "default_locale" ? 2 : -1;
        if (i < 0) continue;
        if (seen[i] != nullptr) return std::nullopt;
        if (!member.value.is_string() && !member.value.is_null()) return std::nullopt;
        seen[i] = &member.value;
        if (member.value.is_string()) *slots[i] = member.value.as_string();
    }
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = nimbrel_fuzz::as_text(data, size);
    const std::optional<bx::ChromiumManifest> m = bx::parse_chromium_manifest(bytes);
    FUZZ_CHECK(m == expected_manifest(bytes));
    if (!m) return 0;

    const std::string id = "abcdefghijklmnopabcdefghijklmnop";
    bool asked = false;
    const std::string name = bx::chromium_display_name(*m, id, [&](const std::string& locale) {
        FUZZ_CHECK(locale == m->default_locale.value_or("en"));
        asked = true;
        return std::optional<std::string>();
    });
    const std::string& given = m->name ? *m->name : id;
    FUZZ_CHECK(asked == bx::is_message_reference(given));
    FUZZ_CHECK(name == (asked ? id : given));

    bx::ExtensionList list(bx::kBrowsers[0]);
    const std::string version = m->version.value_or("");
    list.add(id, name, version, version, "/home/u/.config/google-chrome/Default/Extensions/" + id + "/1.0_0");
    FUZZ_CHECK(list.components().size() == 1);
    const collectors::Component& c = list.components().front();
    FUZZ_CHECK(c.purl == bx::build_extension_purl("chrome-extension", "chrome", id, version));
    auto back = collectors::components_from_json_text(collectors::components_to_json_text(list.components()));
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(back->size() == 1 && back->front() == c);
    return 0;
}
