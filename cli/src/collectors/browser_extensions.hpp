// Browser extensions of one home: the Chromium-family browsers (Chrome, Edge,
// Brave) with their profiles' versioned extension folders, manifests and
// localised names, and Firefox with its profiles' add-on databases.
#pragma once

#include <compare>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collectors/mod.hpp"
#include "collectors/support.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::collectors::browser_extensions {

inline constexpr const char* kTarget = "nimbrel_endpoint_cli::collectors::browser_extensions";

enum class BrowserKind { Chromium, Firefox };

struct BrowserSpec {
    // The component's namespace, the package URL's namespace (except for
    // "chrome-extension") and the key of the provider.
    std::string_view name;
    std::string_view purl_type;
    std::string_view user_data_dir;  // relative to the home
    BrowserKind kind;
};

// Walked in this order.
inline constexpr BrowserSpec kBrowsers[] = {
    {"chrome", "chrome-extension", ".config/google-chrome", BrowserKind::Chromium},
    {"edge", "browser-extension", ".config/microsoft-edge", BrowserKind::Chromium},
    {"brave", "browser-extension", ".config/BraveSoftware/Brave-Browser", BrowserKind::Chromium},
    {"firefox", "browser-extension", ".mozilla/firefox", BrowserKind::Firefox},
};

// Where Firefox keeps profiles, relative to the home: the "Profiles" folder
// of the browser directory, the browser directory itself, and the XDG
// location of newer releases. Every entry of each is a candidate profile.
inline constexpr std::string_view kFirefoxProfileParents[] = {
    ".mozilla/firefox/Profiles",
    ".mozilla/firefox",
    ".config/mozilla/firefox",
};

// The package URL of one extension: type `purl_type`, the browser as
// namespace unless the type is "chrome-extension", the id as name, and the
// version when one is given (an empty one included).
std::string build_extension_purl(std::string_view purl_type, std::string_view browser, std::string_view id,
                                 std::optional<std::string_view> version);

// The order of version-folder names: the lists of unsigned decimal segments
// between ".", "_" and "-" (other segments dropped) compared element by
// element, a prefix first; equal lists by the names' bytes.
std::strong_ordering version_dir_cmp(std::string_view a, std::string_view b);

// The greatest name by version_dir_cmp; none for no names.
std::optional<std::string> newest_version_dir(const std::vector<std::string>& names);

// The extensions of one browser row while it is walked: components in the
// order made and an index from extension id to its component.
class ExtensionList {
public:
    explicit ExtensionList(const BrowserSpec& browser) : browser_(browser) {}

    // When `id` is known, adds `path` to its component's paths (unless
    // listed already) and gives true; otherwise gives false.
    bool merge_path(const std::string& id, const std::string& path);

    // A new component of `id` (not known yet), enabled, with the one path;
    // the package URL takes `purl_version`.
    void add(const std::string& id, std::string name, std::string version, std::optional<std::string_view> purl_version,
             std::string path);

    const std::vector<Component>& components() const { return components_; }
    std::vector<Component> take() { return std::move(components_); }

private:
    const BrowserSpec& browser_;
    std::vector<Component> components_;
    std::unordered_map<std::string, std::size_t> index_;
};

// ---------------------------------------------------------------------------
// Chromium family

// What "manifest.json" says; other members are ignored.
struct ChromiumManifest {
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::optional<std::string> default_locale;
    bool operator==(const ChromiumManifest&) const = default;
};

// None when the text is not a JSON object (strict: no byte-order mark,
// nothing but white space after it, at most 512 levels deep) or when one of
// the three members is given twice or is neither text nor null.
std::optional<ChromiumManifest> parse_chromium_manifest(std::string_view text);

// True when the name refers to a message ("__MSG_", case-sensitive).
bool is_message_reference(std::string_view name);

// At most this many JSON values are built for the entries of one message
// name; a messages file that needs more counts as unreadable.
inline constexpr std::size_t kMaxMessageValues = 10'000;

// The lower-cased message key of a reference: every leading "__MSG_" and
// every trailing "__" removed.
std::string message_key(std::string_view name);

// The "message" text of the first entry of a messages.json text whose name,
// lower-cased, equals `key` (a name given twice counts once, with its last
// value, where it last occurs). None
// when the text is not a JSON object, no entry matches, or the matching
// entry has no string "message".
std::optional<std::string> lookup_message(std::string_view messages_text, std::string_view key);

// Reads the messages.json of a locale; none when it cannot be read.
using MessagesReader = std::function<std::optional<std::string>(const std::string& locale)>;

// The display name of an extension: the manifest's name (else the id); a
// message reference is resolved through the default locale's messages
// ("en" without one) and falls back to the id.
std::string chromium_display_name(const ChromiumManifest& manifest, const std::string& id,
                                  const MessagesReader& read_messages);

// ---------------------------------------------------------------------------
// Firefox

// One element of "addons"; other members are ignored.
struct FirefoxAddon {
    std::optional<std::string> id;
    // The "name" of "defaultLocale" when both are there.
    std::optional<std::string> locale_name;
    std::optional<std::string> version;
    std::optional<std::string> type;
    std::optional<bool> visible;
    bool operator==(const FirefoxAddon&) const = default;
};

// At most this many JSON values are built for the "addons" list of one
// database (a few hundred add-ons; a large one holds some 750); a database
// that needs more counts as unreadable, so memory stays bounded whatever the
// file holds.
inline constexpr std::size_t kMaxAddonValues = 250'000;

// The add-ons of an "extensions.json" text, in order. None when the text is
// not a JSON object (strict, as for manifests), "addons" is neither a list
// nor null, an element is not an object, a "defaultLocale" is neither an
// object nor null, one of the members read has another type than text (a
// boolean or null for "visible"), or one of them is given twice in one
// object.
std::optional<std::vector<FirefoxAddon>> parse_firefox_extensions(std::string_view text);

// True for an add-on that is reported: it has an id, its type is exactly
// "extension" and it is not hidden.
bool is_reported_addon(const FirefoxAddon& addon);

// ---------------------------------------------------------------------------
// The collector

class BrowserExtensionCollector {
public:
    // Reads nothing of the machine but the home.
    BrowserExtensionCollector(const Context&, Home home) : home_(std::move(home)) {}

    Result<std::vector<Component>> collect() const;

private:
    Home home_;
};

}  // namespace nimbrel_endpoint_cli::collectors::browser_extensions
