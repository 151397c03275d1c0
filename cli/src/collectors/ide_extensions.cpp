// VS Code-family IDEs, their product versions and their extensions.
#include "collectors/ide_extensions.hpp"

#include <set>
#include <utility>

#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/purl.hpp"

namespace nimbrel_endpoint_cli::collectors::ide_extensions {

namespace fs = std::filesystem;
namespace json = utils::json;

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

const std::vector<RemoteServer> kRemoteServers = {
    {".vscode-server", "vscode-server", "VSCode-Server"},
    {".vscode-server-insiders", "vscode-server-insiders", "VSCode-Server-Insiders"},
    {".vscode-remote-containers", "vscode-remote-containers", "VSCode-Remote-Containers"},
};

std::optional<ProductJson> parse_product_json(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc.ok() || !doc->is_object()) return std::nullopt;
    ProductJson p;
    const json::FieldRule rules[] = {{"version", false, json::optional_into(p.version)}};
    if (!json::read_fields(doc.value(), rules).ok()) return std::nullopt;
    return p;
}

std::optional<VsCodePackageJson> parse_vscode_package_json(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc.ok() || !doc->is_object()) return std::nullopt;
    VsCodePackageJson p;
    const json::FieldRule rules[] = {
        {"name", false, json::optional_into(p.name)},
        {"version", false, json::optional_into(p.version)},
        {"publisher", false, json::optional_into(p.publisher)},
    };
    if (!json::read_fields(doc.value(), rules).ok()) return std::nullopt;
    return p;
}

namespace {

// Every identifier of the two tables names a VS Code-family provider.
ComponentProvider provider_of(std::string_view identifier) {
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
    details.publisher = c.namespace_;
    details.source = "marketplace";
    details.enabled = true;
    details.paths.push_back(std::move(path));
    c.details = ComponentDetails(std::move(details));
    return c;
}

bool is_builtin_publisher(std::string_view publisher) { return publisher == "ms-vscode" || publisher == "vscode"; }

namespace {

std::optional<std::string> read_file(const fs::path& p) {
    auto r = utils::read_regular_file(p, /*follow_links=*/true);
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    (void)fs::status(p, ec);
    return !ec;
}

bool is_dir_followed(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

std::string product_version(const fs::path& root, const DesktopIde& ide) {
    for (std::string_view candidate : ide.product_files) {
        auto text = read_file(root / candidate);
        if (!text) continue;
        auto product = parse_product_json(*text);
        if (product && product->version && !product->version->empty()) return *product->version;
    }
    return {};
}

void append(std::vector<Component>& out, std::vector<Component> more) {
    for (Component& c : more) out.push_back(std::move(c));
}

}  // namespace

std::vector<Component> collect_vscode_extensions(const fs::path& extensions_dir, std::string_view identifier) {
    std::vector<Component> out;
    std::set<std::string> seen;
    iter_entries(extensions_dir, "ide_extensions", [&](const DirEntry& entry) {
        if (!is_dir_followed(entry.path)) return;
        auto text = read_file(entry.path / "package.json");
        if (!text) return;
        auto package = parse_vscode_package_json(*text);
        if (!package || !package->name) return;
        const std::string publisher = package->publisher.value_or(std::string());
        if (is_builtin_publisher(publisher)) return;
        std::string key = publisher.empty() ? *package->name : publisher + "." + *package->name;
        if (!seen.insert(std::move(key)).second) return;
        out.push_back(extension_component(identifier, publisher, *package->name, package->version.value_or(""),
                                          utils::path_text(entry.path)));
    });
    return out;
}

Result<std::vector<Component>> IdeExtensionCollector::collect() const {
    std::vector<Component> out;
    for (const DesktopIde& ide : kDesktopIdes) {
        const fs::path dir = home_.path / ide.extensions_dir;
        if (!path_exists(dir)) continue;
        out.push_back(ide_component(ide.identifier, ide.display_name, product_version(root_, ide),
                                    {utils::path_text(dir)}));
        append(out, collect_vscode_extensions(dir, ide.identifier));
    }
    for (const RemoteServer& server : kRemoteServers) {
        const fs::path dir = home_.path / server.dir / "extensions";
        if (!path_exists(dir)) continue;
        out.push_back(ide_component(server.identifier, server.display_name, "", {utils::path_text(dir)}));
        append(out, collect_vscode_extensions(dir, server.identifier));
    }
    return out;
}

}  // namespace nimbrel_endpoint_cli::collectors::ide_extensions
