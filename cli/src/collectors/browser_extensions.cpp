// Browser extensions: the browser table, extension records, version-folder
// order, Chromium-family manifests and messages, Firefox's add-on database,
// and the walks over one home.
#include "collectors/browser_extensions.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include "log.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/purl.hpp"
#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::collectors::browser_extensions {

namespace json = utils::json;

// ---------------------------------------------------------------------------
// Records

std::string build_extension_purl(std::string_view purl_type, std::string_view browser, std::string_view id,
                                 std::optional<std::string_view> version) {
    // The table's types are valid and no id is refused.
    auto purl = utils::purl::PackageUrl::create(purl_type, id);
    // A refused type or id gives an empty string instead of an error.
    if (!purl.ok()) return {};
    // The browser becomes the namespace for the other types only, so an id of type
    // "chrome-extension" has the same package URL in whichever browser it is found.
    if (purl_type != "chrome-extension") purl->with_namespace(browser);
    if (version) purl->with_version(*version);
    return purl->to_string();
}

namespace {

// An unsigned decimal number with an optional leading "+" that fits in 64 bits.
std::optional<std::uint64_t> decimal_segment(std::string_view segment) {
    // std::from_chars does not accept a plus sign, so one is taken off here; "+7" gives 7, while
    // "+" alone and "++7" give none.
    if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
    if (segment.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const char* end = segment.data() + segment.size();
    auto [ptr, ec] = std::from_chars(segment.data(), end, value);
    // Both tests are needed: the error code catches overflow and text without digits, the end
    // pointer catches digits followed by something else, such as "12a".
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// Splits at ".", "_" and "-" and drops the segments that are not numbers, without putting a zero
// in their place: "1.2.3_0" gives 1, 2, 3, 0 and "1.beta.3" gives 1, 3.
std::vector<std::uint64_t> version_numbers(std::string_view name) {
    std::vector<std::uint64_t> out;
    std::size_t start = 0;
    // The loop runs one step past the last character so that the final segment, which has no
    // separator after it, is taken too.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '.' && name[i] != '_' && name[i] != '-') continue;
        if (auto n = decimal_segment(name.substr(start, i - start))) out.push_back(*n);
        start = i + 1;
    }
    return out;
}

}  // namespace

// Numbers decide first, compared from left to right, so "10.0" is above "9.1" although it sorts
// lower as text. When one list is the start of the other the shorter is lower: "1.2" is below
// "1.2.0". Names with equal numbers, such as "1.02" and "1.2", are ordered by their bytes, so only
// identical names compare equal and the choice of the newest does not depend on listing order.
std::strong_ordering version_dir_cmp(std::string_view a, std::string_view b) {
    const std::vector<std::uint64_t> na = version_numbers(a);
    const std::vector<std::uint64_t> nb = version_numbers(b);
    if (auto c = na <=> nb; c != 0) return c;
    // char_traits<char>::compare orders bytes as unsigned values.
    const int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// A name without any number has an empty list and loses to each name that has one, but it is still
// returned when nothing better is there. The caller must therefore expect a result that is no
// version folder.
std::optional<std::string> newest_version_dir(const std::vector<std::string>& names) {
    if (names.empty()) return std::nullopt;
    return *std::max_element(names.begin(), names.end(),
                             [](const std::string& a, const std::string& b) { return version_dir_cmp(a, b) < 0; });
}

// Callers try this before add: true means the id is already listed and only its path was added,
// once; false means nothing changed and the extension still has to be read and added.
bool ExtensionList::merge_path(const std::string& id, const std::string& path) {
    const auto it = index_.find(id);
    if (it == index_.end()) return false;
    std::vector<std::string>* paths = details_paths(*components_[it->second].details);
    if (std::find(paths->begin(), paths->end(), path) == paths->end()) paths->push_back(path);
    return true;
}

// Expects an id that merge_path has just reported as unknown. The version shown and the one in the
// package URL are separate arguments because a version may be left out of the URL while the
// component keeps an empty text.
void ExtensionList::add(const std::string& id, std::string name, std::string version,
                        std::optional<std::string_view> purl_version, std::string path) {
    Component c;
    c.type = ComponentType::BrowserExtension;
    // Every row of the table names a provider.
    c.provider = provider_from_raw(browser_.name).value_or(ComponentProvider::Any);
    c.namespace_ = std::string(browser_.name);
    c.name = std::move(name);
    c.purl = build_extension_purl(browser_.purl_type, browser_.name, id, purl_version);
    c.version = std::move(version);
    BrowserExtensionDetails details;
    details.enabled = true;
    details.paths.push_back(std::move(path));
    c.details = ComponentDetails(std::move(details));
    // The index must be taken before the push_back, while the size is still the position the new
    // component will get.
    index_.emplace(id, components_.size());
    components_.push_back(std::move(c));
}

// ---------------------------------------------------------------------------
// Chromium family

std::optional<ChromiumManifest> parse_chromium_manifest(std::string_view text) {
    // The order of the keys fixes the positions 0, 1 and 2 read below; change both together.
    static constexpr std::string_view kKeys[] = {"name", "version", "default_locale"};
    auto members = read_text_members(text, kKeys);
    if (!members) return std::nullopt;
    ChromiumManifest m;
    m.name = std::move((*members)[0]);
    m.version = std::move((*members)[1]);
    m.default_locale = std::move((*members)[2]);
    return m;
}

namespace {
constexpr std::string_view kMessagePrefix = "__MSG_";
constexpr std::string_view kMessageSuffix = "__";
}  // namespace

// Only the prefix is tested, so "__MSG_appName" without the closing underscores counts as a
// reference too.
bool is_message_reference(std::string_view name) { return name.starts_with(kMessagePrefix); }

// "__MSG_appName__" gives "appname". The lower case is needed because lookup_message compares it
// with lowered member names.
std::string message_key(std::string_view name) {
    while (name.starts_with(kMessagePrefix)) name.remove_prefix(kMessagePrefix.size());
    while (name.ends_with(kMessageSuffix)) name.remove_suffix(kMessageSuffix.size());
    return utils::unicode_lower(name);
}

// The key must already be in lower case, as message_key returns it, since only the names in the
// document are lowered here. None is returned when the document is malformed, the key is missing
// or its entry has no text under "message".
std::optional<std::string> lookup_message(std::string_view messages_text, std::string_view key) {
    // Only the entries of the key are built; the messages are a map, so a
    // name given twice keeps its last value.
    const std::function<bool(std::string_view)> matches = [key](std::string_view name) {
        return utils::unicode_lower(name) == key;
    };
    json::MemberOptions options;
    options.duplicates = json::DuplicateKeys::KeepLast;
    options.max_values = kMaxMessageValues;
    auto doc = json::read_top_members_where(messages_text, matches, options);
    if (!doc.ok() || !doc->is_object || doc->members.empty()) return std::nullopt;
    const json::Value& entry = doc->members.front().value;
    if (!entry.is_object()) return std::nullopt;
    const json::Value* message = nullptr;
    // The loop does not stop at a match, so the last "message" wins if the entry holds several.
    for (const json::Member& m : entry.members()) {
        if (m.key == "message") message = &m.value;
    }
    if (message == nullptr || !message->is_string()) return std::nullopt;
    return message->as_string();
}

// A plain name is returned as it is, even when empty, and a manifest without a name gives the id.
// For "__MSG_appName__" with default locale "de" the reader is asked for "de" and the key
// "appname" is looked up in its text. If that text or key cannot be had, the id is used, so the
// raw reference is never shown.
std::string chromium_display_name(const ChromiumManifest& manifest, const std::string& id,
                                  const MessagesReader& read_messages) {
    const std::string& name = manifest.name ? *manifest.name : id;
    if (!is_message_reference(name)) return name;
    const std::string key = message_key(name);
    const std::string locale = manifest.default_locale.value_or("en");
    auto text = read_messages(locale);
    if (!text) return id;
    return lookup_message(*text, key).value_or(id);
}

// ---------------------------------------------------------------------------
// Firefox

namespace {

// Null clears the value and counts as success; a value that is no boolean is an error and leaves
// the output untouched.
Status take_optional_bool(std::optional<bool>& out, const json::Value& v) {
    if (v.is_null()) {
        out.reset();
        return ok_status();
    }
    auto b = json::read_bool(v);
    if (!b.ok()) return std::move(b).error();
    out = b.value();
    return ok_status();
}

Result<FirefoxAddon> read_addon(const json::Value& v) {
    if (!v.is_object()) return json::invalid_type(v, "struct FirefoxAddon");
    FirefoxAddon addon;
    // The rules write straight into the add-on through references, so it has to be declared before
    // them and be returned only after read_fields has succeeded.
    const json::FieldRule rules[] = {
        {"id", false, json::optional_into(addon.id)},
        {"defaultLocale", false,
         [&addon](const json::Value& locale) -> Status {
             // Cleared first, so that a null locale, or one without a name, leaves no locale name
             // behind.
             addon.locale_name.reset();
             if (locale.is_null()) return ok_status();
             if (!locale.is_object()) return json::invalid_type(locale, "struct FirefoxLocale");
             const json::FieldRule name_rule[] = {{"name", false, json::optional_into(addon.locale_name)}};
             return json::read_fields(locale, name_rule);
         }},
        {"version", false, json::optional_into(addon.version)},
        {"type", false, json::optional_into(addon.type)},
        {"visible", false, [&addon](const json::Value& b) { return take_optional_bool(addon.visible, b); }},
    };
    Status st = json::read_fields(v, rules);
    if (!st.ok()) return std::move(st).error();
    return addon;
}

}  // namespace

std::optional<std::vector<FirefoxAddon>> parse_firefox_extensions(std::string_view text) {
    // Only "addons" is built; the rest of the database is checked and dropped.
    static constexpr std::string_view kKeys[] = {"addons"};
    json::MemberOptions options;
    options.max_values = kMaxAddonValues;
    auto doc = json::read_top_members(text, kKeys, options);
    if (!doc.ok() || !doc->is_object) return std::nullopt;
    std::vector<FirefoxAddon> addons;
    // A missing or null "addons" is a valid database with no add-ons, unlike the malformed ones,
    // which give none.
    if (!doc->members[0] || doc->members[0]->value.is_null()) return addons;
    auto list = json::read_list<FirefoxAddon>(doc->members[0]->value, read_addon);
    if (!list.ok()) return std::nullopt;
    return std::move(list).value();
}

// Comparing optionals settles the missing fields: an absent type is not equal to "extension" and
// excludes the add-on, while an absent "visible" differs from false and keeps it. A true result
// guarantees an id, which collect_firefox relies on.
bool is_reported_addon(const FirefoxAddon& addon) {
    return addon.id && addon.type == "extension" && addon.visible != false;
}

// ---------------------------------------------------------------------------
// The walks

namespace {

using utils::Dir;
using utils::Links;

// A name that stays one step below the directory it is joined to.
bool is_plain_name(std::string_view name) {
    // Used on locales and add-on ids, which come from file contents and not from a listing:
    // "en_US" passes, "..", "a/b" and the empty text do not.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// A file below `dir`, read through links, only when it is a regular file of
// at most the home cap.
std::optional<std::string> read_file(const Dir& dir, const std::string& rel) {
    auto r = dir.read_file(rel, Links::Follow);
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
}

void collect_chromium(const Dir& home, const BrowserSpec& browser, ExtensionList& list) {
    auto browser_dir = home.open_dir(browser.user_data_dir, Links::Follow);
    if (!browser_dir.ok()) return;
    std::vector<std::string> profiles;
    for (const std::string& raw : entry_names(*browser_dir)) {
        std::string name = utils::utf8_lossy(raw);
        if (name == "Default" || name.starts_with("Profile ")) profiles.push_back(std::move(name));
    }
    for (const std::string& profile : profiles) {
        // A name that was not UTF-8 is looked for under its replaced text.
        auto extensions = browser_dir->open_dir(join_rel(profile, "Extensions"), Links::Follow);
        if (!extensions.ok()) continue;
        for (const std::string& raw_id : entry_names(*extensions)) {
            const std::string id = utils::utf8_lossy(raw_id);
            std::vector<std::string> candidates;
            auto ext_dir = extensions->open_dir(raw_id, Links::Follow);
            if (ext_dir.ok()) {
                for (const std::string& n : entry_names(*ext_dir)) candidates.push_back(utils::utf8_lossy(n));
            }
            auto newest = newest_version_dir(candidates);
            if (!newest) continue;
            const std::string path = utils::path_text(ext_dir->path_of(*newest));
            if (list.merge_path(id, path)) continue;
            auto text = read_file(*ext_dir, join_rel(*newest, "manifest.json"));
            if (!text) continue;
            auto manifest = parse_chromium_manifest(*text);
            if (!manifest || !manifest->version) continue;
            const Dir& version_parent = *ext_dir;
            const std::string& version_name = *newest;
            const MessagesReader read_messages = [&](const std::string& locale) -> std::optional<std::string> {
                // A locale naming another folder than one of _locales is not read.
                if (!is_plain_name(locale)) return std::nullopt;
                return read_file(version_parent, version_name + "/_locales/" + locale + "/messages.json");
            };
            std::string name = chromium_display_name(*manifest, id, read_messages);
            const std::string version = *manifest->version;
            list.add(id, std::move(name), version, version, path);
        }
    }
}

void collect_firefox(const Dir& home, ExtensionList& list) {
    for (std::string_view parent_rel : kFirefoxProfileParents) {
        auto parent = home.open_dir(parent_rel, Links::Follow);
        if (!parent.ok()) continue;
        for (const std::string& raw : entry_names(*parent)) {
            auto text = read_file(*parent, join_rel(raw, "extensions.json"));
            if (!text) continue;
            auto addons = parse_firefox_extensions(*text);
            if (!addons) continue;
            for (const FirefoxAddon& addon : *addons) {
                if (!is_reported_addon(addon)) continue;
                const std::string& id = *addon.id;
                std::string found = raw;
                // An id that would lead out of the extensions folder is not looked up there.
                if (is_plain_name(id)) {
                    const std::string extensions = join_rel(raw, "extensions");
                    if (std::string xpi = join_rel(extensions, id + ".xpi"); parent->stat_at(xpi, Links::Follow)) {
                        found = std::move(xpi);
                    } else if (std::string unpacked = join_rel(extensions, id); parent->stat_at(unpacked, Links::Follow)) {
                        found = std::move(unpacked);
                    }
                }
                const std::string path = utils::path_text(parent->path_of(found));
                if (list.merge_path(id, path)) continue;
                std::string name = addon.locale_name ? *addon.locale_name : id;
                const std::string version = addon.version.value_or(std::string());
                std::optional<std::string_view> purl_version;
                if (!version.empty()) purl_version = version;
                list.add(id, std::move(name), version, purl_version, path);
            }
        }
    }
}

}  // namespace

Result<std::vector<Component>> BrowserExtensionCollector::collect() const {
    log::Span span(log::Level::Info, kTarget, "collect", {log::field("collector", "browser_extensions")});
    std::vector<Component> out;
    auto home = home_.open();
    // A home that cannot be opened gives an empty list, not an error.
    if (!home.ok()) return out;
    for (const BrowserSpec& browser : kBrowsers) {
        // A new list for each browser keeps merging within that browser: an id installed in two
        // browsers gives two components, one in two profiles of the same browser gives one.
        ExtensionList list(browser);
        if (browser.kind == BrowserKind::Chromium) collect_chromium(*home, browser, list);
        else collect_firefox(*home, list);
        for (Component& c : list.take()) out.push_back(std::move(c));
    }
    return out;
}

}  // namespace nimbrel_endpoint_cli::collectors::browser_extensions
