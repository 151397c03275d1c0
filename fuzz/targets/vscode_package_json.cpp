// The extension package.json reader of the IDE collector
// (parse_vscode_package_json) and the extension component made of it.
// Input: any bytes, read as an extension's package.json.
//
// Properties: the reader gives what the strict document says of "name",
// "version" and "publisher" (text or null; a repeated one, another type or
// a document that is not an object make it unreadable); the component's
// namespace and details publisher are the publisher, or the name without
// one; it writes and reads back unchanged.
#include <optional>
#include <string>

#include "collectors/ide_extensions.hpp"
#include "collectors/mod.hpp"
#include "support/fuzz.hpp"
#include "utils/json.hpp"

namespace collectors = nimbrel_endpoint_cli::collectors;
namespace ide = nimbrel_endpoint_cli::collectors::ide_extensions;
namespace json = nimbrel_endpoint_cli::utils::json;

namespace {

std::optional<ide::VsCodePackageJson> expected_package(std::string_view bytes) {
    auto doc = json::parse(bytes);
    if (!doc.ok() || !doc->is_object()) return std::nullopt;
    ide::VsCodePackageJson p;
    bool seen[3] = {false, false, false};
    std::optional<std::string>* slots[3] = {&p.name, &p.version, &p.publisher};
    for (const json::Member& m : doc->members()) {
        const int i = m.key == "name" ? 0 : m.key == "version" ? 1 : m.key == "publisher" ? 2 : -1;
        if (i < 0) continue;
        if (seen[i]) return std::nullopt;
        seen[i] = true;
        if (m.value.is_string()) *slots[i] = m.value.as_string();
        else if (!m.value.is_null()) return std::nullopt;
    }
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = nimbrel_fuzz::as_text(data, size);
    const auto package = ide::parse_vscode_package_json(bytes);
    FUZZ_CHECK(package == expected_package(bytes));
    if (!package || !package->name) return 0;
    const std::string publisher = package->publisher.value_or("");
    const collectors::Component c = ide::extension_component("cursor", publisher, *package->name,
                                                              package->version.value_or(""), "/home/u/.cursor/extensions/x");
    FUZZ_CHECK(c.namespace_ == (publisher.empty() ? *package->name : publisher));
    FUZZ_CHECK(std::get<collectors::IdeExtensionDetails>(*c.details).publisher == c.namespace_);
    FUZZ_CHECK(c.provider == collectors::ComponentProvider::Cursor);
    auto back = collectors::components_from_json_text(collectors::components_to_json_text({c}));
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(back->size() == 1 && back->front() == c);
    return 0;
}
