// VS Code-family IDEs, their product versions and their extensions.
#include "collectors/ide_extensions.hpp"

#include <sys/stat.h>

#include <set>
#include <utility>

#include "utils/fs.hpp"
#include "utils/purl.hpp"

namespace nimbrel_endpoint_cli::collectors::ide_extensions {

namespace fs = std::filesystem;

// Path joining replaces the left side when the right side is absolute, so the folders and product
// files here must keep having no leading slash: "opt/Cursor/..." lands below the root, while
// "/opt/Cursor/..." would ignore it.
const std::vector<DesktopIde> kDesktopIdes = {
    {"vscode", "VSCode", ".vscode/extensions",
     {"usr/share/code/resources/app/product.json", "opt/visual-studio-code/resources/app/product.json"}},
    {"cursor", "Cursor", ".cursor/extensions",
     {"opt/Cursor/resources/app/product.json", "usr/share/cursor/resources/app/product.json"}},
    {"windsurf", "Windsurf", ".windsurf/extensions",
     {"opt/Windsurf/resources/app/product.json", "usr/share/windsurf/resources/app/product.json"}},
    {"vscode-insiders", "VSCode Insiders", ".vscode-insiders/extensions",
     {"usr/share/code-insiders/resources/app/product.json"}},
};

// No product file is listed for these, so collect() reports them with an empty version.
const std::vector<RemoteServer> kRemoteServers = {
    {".vscode-server", "vscode-server", "VSCode-Server"},
    {".vscode-server-insiders", "vscode-server-insiders", "VSCode-Server-Insiders"},
    {".vscode-remote-containers", "vscode-remote-containers", "VSCode-Remote-Containers"},
};

std::optional<ProductJson> parse_product_json(std::string_view text) {
    static constexpr std::string_view kKeys[] = {"version"};
    auto members = read_text_members(text, kKeys);
    if (!members) return std::nullopt;
    return ProductJson{std::move((*members)[0])};
}

std::optional<VsCodePackageJson> parse_vscode_package_json(std::string_view text) {
    // The order matters: the three results are moved into VsCodePackageJson by position, so this
    // list must follow the order of its fields.
    static constexpr std::string_view kKeys[] = {"name", "version", "publisher"};
    auto members = read_text_members(text, kKeys);
    if (!members) return std::nullopt;
    return VsCodePackageJson{std::move((*members)[0]), std::move((*members)[1]), std::move((*members)[2])};
}

namespace {

// Every identifier of the two tables names a VS Code-family provider.
ComponentProvider provider_of(std::string_view identifier) {
    // An identifier that provider_from_raw does not know is reported as Vscode, so a new table row
    // needs a provider there to be told apart.
    return provider_from_raw(identifier).value_or(ComponentProvider::Vscode);
}

}  // namespace

Component ide_component(std::string_view identifier, std::string_view display_name, std::string_view version,
                        std::vector<std::string> paths) {
    Component c;
    c.type = ComponentType::Ide;
    c.provider = provider_of(identifier);
    c.namespace_ = std::string(display_name);
    c.name = std::string(display_name);
    c.version = std::string(version);
    // "generic" is a valid type and takes the identifier as its namespace.
    if (auto purl = utils::purl::PackageUrl::create("generic", display_name); purl.ok()) {
        purl->with_namespace(identifier);
        if (!version.empty()) purl->with_version(version);
        c.purl = purl->to_string();
    }
    IdeDetails details;
    details.paths = std::move(paths);
    c.details = ComponentDetails(std::move(details));
    return c;
}

Component extension_component(std::string_view identifier, std::string_view publisher, std::string_view name,
                              std::string_view version, std::string path) {
    Component c;
    c.type = ComponentType::IdeExtension;
    c.provider = provider_of(identifier);
    c.namespace_ = std::string(publisher.empty() ? name : publisher);
    c.name = std::string(name);
    c.version = std::string(version);
    // "vscode-extension" is a valid type and takes any publisher as its namespace.
    if (auto purl = utils::purl::PackageUrl::create("vscode-extension", name); purl.ok()) {
        if (!publisher.empty()) purl->with_namespace(publisher);
        if (!version.empty()) purl->with_version(version);
        c.purl = purl->to_string();
    }
    IdeExtensionDetails details;
    // Takes the namespace set above, so the fallback to the name applies here too; keep this after
    // that assignment.
    details.publisher = c.namespace_;
    details.source = "marketplace";
    details.enabled = true;
    details.paths.push_back(std::move(path));
    c.details = ComponentDetails(std::move(details));
    return c;
}

// The match is exact, so a longer publisher such as "ms-vscode-remote" is not built in and its
// extensions are reported.
bool is_builtin_publisher(std::string_view publisher) { return publisher == "ms-vscode" || publisher == "vscode"; }

namespace {

using utils::Dir;
using utils::Links;

// A product file of the machine (not under a home), read through links,
// only when it is a regular file.
std::optional<std::string> read_system_file(const fs::path& p) {
    auto r = utils::read_regular_file(p, /*follow_links=*/true);
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
}

// Tries the candidates in table order and stops at the first with a non-empty version. A file that
// is missing, malformed or without a version just moves the search on; when none is left the
// result is empty, which the component treats as unknown.
std::string product_version(const fs::path& root, const DesktopIde& ide) {
    for (std::string_view candidate : ide.product_files) {
        auto text = read_system_file(root / candidate);
        if (!text) continue;
        auto product = parse_product_json(*text);
        if (product && product->version && !product->version->empty()) return *product->version;
    }
    return {};
}

void append(std::vector<Component>& out, std::vector<Component> more) {
    for (Component& c : more) out.push_back(std::move(c));
}

// The IDE of an extensions folder `rel` below the home, when it exists
// (links followed; any kind of file), followed by its extensions.
void collect_ide(const Dir& home, std::string_view rel, std::string_view identifier, std::string_view display_name,
                 const std::string& version, std::vector<Component>& out) {
    if (!home.stat_at(rel, Links::Follow)) return;
    out.push_back(ide_component(identifier, display_name, version, {utils::path_text(home.path_of(rel))}));
    // The IDE has been added already, so a folder that exists but cannot be opened still reports
    // the IDE, without extensions.
    auto dir = home.open_dir(rel, Links::Follow);
    if (dir.ok()) append(out, collect_vscode_extensions(*dir, identifier));
}

}  // namespace

std::vector<Component> collect_vscode_extensions(const Dir& extensions_dir, std::string_view identifier) {
    const std::vector<std::string> names = entry_names(extensions_dir);
    std::vector<Component> out;
    std::set<std::string> seen;
    for (const std::string& entry : names) {
        const auto st = extensions_dir.stat_at(entry, Links::Follow);
        if (!st || !S_ISDIR(st->st_mode)) continue;
        auto text = extensions_dir.read_file(entry + "/package.json", Links::Follow);
        if (!text.ok()) continue;
        auto package = parse_vscode_package_json(text.value());
        if (!package || !package->name) continue;
        const std::string publisher = package->publisher.value_or(std::string());
        if (is_builtin_publisher(publisher)) continue;
        std::string key = publisher.empty() ? *package->name : publisher + "." + *package->name;
        if (!seen.insert(std::move(key)).second) continue;
        out.push_back(extension_component(identifier, publisher, *package->name, package->version.value_or(""),
                                          utils::path_text(extensions_dir.path_of(entry))));
    }
    return out;
}

Result<std::vector<Component>> IdeExtensionCollector::collect() const {
    std::vector<Component> out;
    auto home = home_.open();
    // A home that cannot be opened gives an empty list, not an error.
    if (!home.ok()) return out;
    for (const DesktopIde& ide : kDesktopIdes) {
        // collect_ide makes the same check, but its version argument is worked out before the
        // call; checking here avoids reading product files for an IDE this home has not used.
        if (!home->stat_at(ide.extensions_dir, Links::Follow)) continue;
        collect_ide(*home, ide.extensions_dir, ide.identifier, ide.display_name, product_version(root_, ide), out);
    }
    for (const RemoteServer& server : kRemoteServers) {
        const std::string rel = std::string(server.dir) + "/extensions";
        collect_ide(*home, rel, server.identifier, server.display_name, "", out);
    }
    return out;
}

}  // namespace nimbrel_endpoint_cli::collectors::ide_extensions
