// The product.json reader of the IDE collector (parse_product_json) and the
// IDE component of its version. Input: any bytes, read as a product file.
//
// Properties: the reader gives what the strict document says of "version"
// (text or null; a repeated one, another type or a document that is not an
// object make it unreadable); the IDE component of every table row writes
// and reads back unchanged, with a version in its package URL only when
// the version is not empty.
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

std::optional<ide::ProductJson> expected_product(std::string_view bytes) {
    auto doc = json::parse(bytes);
    if (!doc.ok() || !doc->is_object()) return std::nullopt;
    ide::ProductJson p;
    bool seen = false;
    for (const json::Member& m : doc->members()) {
        if (m.key != "version") continue;
        if (seen) return std::nullopt;
        seen = true;
        if (m.value.is_string()) p.version = m.value.as_string();
        else if (!m.value.is_null()) return std::nullopt;
    }
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = nimbrel_fuzz::as_text(data, size);
    const auto product = ide::parse_product_json(bytes);
    FUZZ_CHECK(product == expected_product(bytes));
    if (!product) return 0;
    const std::string version = product->version.value_or("");
    std::vector<collectors::Component> all;
    for (const ide::DesktopIde& row : ide::kDesktopIdes) {
        collectors::Component c = ide::ide_component(row.identifier, row.display_name, version, {"/home/u/x"});
        FUZZ_CHECK(c.version == version);
        FUZZ_CHECK((c.purl.find('@') != std::string::npos) == !version.empty());
        FUZZ_CHECK(collectors::provider_from_raw(row.identifier) == c.provider);
        all.push_back(std::move(c));
    }
    auto back = collectors::components_from_json_text(collectors::components_to_json_text(all));
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(*back == all);
    return 0;
}
