// The messages.json lookup of the Chromium-family walk (message_key,
// lookup_message). Input: a name on the first line (read as a manifest's
// "name"), the messages file after the first line feed.
//
// Properties: a key is the name without its leading "__MSG_" and trailing
// "__" repetitions, lower-cased; a message found is the string "message"
// of an entry of the strict document whose lower-cased name is the key; a
// document that is not an object, or has no such entry, gives none.
#include <optional>
#include <string>

#include "collectors/browser_extensions.hpp"
#include "support/fuzz.hpp"
#include "utils/json.hpp"
#include "utils/utf8.hpp"

namespace bx = nimbrel_endpoint_cli::collectors::browser_extensions;
namespace json = nimbrel_endpoint_cli::utils::json;
namespace utils = nimbrel_endpoint_cli::utils;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = nimbrel_fuzz::split(nimbrel_fuzz::as_text(data, size), '\n', 2);
    const std::string_view name = parts[0];
    const std::string_view messages = parts.size() > 1 ? parts[1] : std::string_view();
    // Manifest names are text of a parsed document: valid UTF-8.
    if (!utils::is_valid_utf8(name)) return 0;

    const std::string key = bx::message_key(name);
    std::string_view stripped = name;
    while (stripped.starts_with("__MSG_")) stripped.remove_prefix(6);
    while (stripped.ends_with("__")) stripped.remove_suffix(2);
    FUZZ_CHECK(key == utils::unicode_lower(stripped));

    const std::optional<std::string> found = bx::lookup_message(messages, key);
    auto doc = json::parse(messages);
    if (!doc.ok() || !doc->is_object()) {
        FUZZ_CHECK(!found);
        return 0;
    }
    bool matched = false;
    for (const json::Member& m : doc->members()) {
        if (utils::unicode_lower(m.key) == key) matched = true;
    }
    if (!matched) FUZZ_CHECK(!found);
    if (found) {
        bool present = false;
        for (const json::Member& m : doc->members()) {
            if (utils::unicode_lower(m.key) != key || !m.value.is_object()) continue;
            for (const json::Member& inner : m.value.members()) {
                if (inner.key == "message" && inner.value.is_string() && inner.value.as_string() == *found) {
                    present = true;
                }
            }
        }
        FUZZ_CHECK(present);
    }
    return 0;
}
