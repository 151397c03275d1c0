// The extensions.json reader of the Firefox walk (parse_firefox_extensions),
// its filter and the components made of what passes. Input: any bytes, read
// as a profile's add-on database.
//
// Properties: a database that is read is a JSON object whose "addons" is a
// list of objects or null; each add-on read says what its object says of
// "id", "version", "type" and "defaultLocale"'s "name"; an add-on reported
// has an id and the type "extension"; every component writes and reads back
// unchanged, and an id met twice adds a path instead of a component.
#include <optional>
#include <set>
#include <string>

#include "collectors/browser_extensions.hpp"
#include "collectors/mod.hpp"
#include "support/fuzz.hpp"
#include "utils/json.hpp"

namespace collectors = nimbrel_endpoint_cli::collectors;
namespace bx = nimbrel_endpoint_cli::collectors::browser_extensions;
namespace json = nimbrel_endpoint_cli::utils::json;

namespace {

const json::Value* member(const json::Value& object, std::string_view key) {
    for (const json::Member& m : object.members()) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

std::optional<std::string> text_of(const json::Value& object, std::string_view key) {
    const json::Value* v = member(object, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = nimbrel_fuzz::as_text(data, size);
    const auto addons = bx::parse_firefox_extensions(bytes);
    if (!addons) return 0;
    auto doc = json::parse(bytes);
    FUZZ_CHECK(doc.ok() && doc->is_object());
    const json::Value* list = member(doc.value(), "addons");
    if (list == nullptr || list->is_null()) {
        FUZZ_CHECK(addons->empty());
        return 0;
    }
    FUZZ_CHECK(list->is_array() && list->items().size() == addons->size());

    bx::ExtensionList components(bx::kBrowsers[3]);
    std::set<std::string> ids;
    for (std::size_t i = 0; i < addons->size(); ++i) {
        const bx::FirefoxAddon& a = (*addons)[i];
        const json::Value& object = list->items()[i];
        FUZZ_CHECK(object.is_object());
        FUZZ_CHECK(a.id == text_of(object, "id"));
        FUZZ_CHECK(a.version == text_of(object, "version"));
        FUZZ_CHECK(a.type == text_of(object, "type"));
        const json::Value* locale = member(object, "defaultLocale");
        FUZZ_CHECK(a.locale_name == (locale != nullptr && locale->is_object() ? text_of(*locale, "name") : std::nullopt));
        if (!bx::is_reported_addon(a)) continue;
        FUZZ_CHECK(a.id && a.type == "extension" && a.visible != false);
        const std::string path = "/home/u/.mozilla/firefox/Profiles/p" + std::to_string(i);
        if (components.merge_path(*a.id, path)) {
            FUZZ_CHECK(ids.count(*a.id) == 1);
            continue;
        }
        FUZZ_CHECK(ids.insert(*a.id).second);
        const std::string version = a.version.value_or("");
        std::optional<std::string_view> purl_version;
        if (!version.empty()) purl_version = version;
        components.add(*a.id, a.locale_name.value_or(*a.id), version, purl_version, path);
    }
    FUZZ_CHECK(components.components().size() == ids.size());
    auto back = collectors::components_from_json_text(collectors::components_to_json_text(components.components()));
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(*back == components.components());
    return 0;
}
