// The IDEs of the VS Code family that one home has used (known by their
// per-user extensions folders), their versions from the machine's product
// files, and the extensions installed in each.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/mod.hpp"
#include "collectors/support.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::collectors::ide_extensions {

struct DesktopIde {
    std::string_view identifier;
    std::string_view display_name;
    std::string_view extensions_dir;  // relative to the home
    // Relative to the root, tried in this order.
    std::vector<std::string_view> product_files;
};

struct RemoteServer {
    std::string_view dir;  // relative to the home; its extensions are in "extensions"
    std::string_view identifier;
    std::string_view display_name;
};

// In this order.
extern const std::vector<DesktopIde> kDesktopIdes;
extern const std::vector<RemoteServer> kRemoteServers;

// What "product.json" says: its "version" (text or null; other members
// ignored). None when the text is not a JSON object (strict: no byte-order
// mark, nothing but white space after it, at most 512 levels deep), or
// "version" is given twice or is neither text nor null.
struct ProductJson {
    std::optional<std::string> version;
    bool operator==(const ProductJson&) const = default;
};
std::optional<ProductJson> parse_product_json(std::string_view text);

// What an extension's "package.json" says, under the same rules.
struct VsCodePackageJson {
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::optional<std::string> publisher;
    bool operator==(const VsCodePackageJson&) const = default;
};
std::optional<VsCodePackageJson> parse_vscode_package_json(std::string_view text);

// The IDE component: type ide, the identifier's provider, the display name
// as namespace and name, the version (may be empty) and ide details with
// `paths`.
Component ide_component(std::string_view identifier, std::string_view display_name, std::string_view version,
                        std::vector<std::string> paths);

// The extension component of an IDE: the publisher (or else the name) as
// namespace and details publisher, source "marketplace", enabled, and the
// extension's folder as its one path.
Component extension_component(std::string_view identifier, std::string_view publisher, std::string_view name,
                              std::string_view version, std::string path);

// True for the IDE's own built-in extensions (publisher exactly "ms-vscode"
// or "vscode").
bool is_builtin_publisher(std::string_view publisher);

// The extension components of one extensions folder of a home, in listing
// order: one per folder (links followed) whose package.json names the
// extension, the first folder of each publisher and name, built-in
// publishers left out.
std::vector<Component> collect_vscode_extensions(const utils::Dir& extensions_dir, std::string_view identifier);

class IdeExtensionCollector {
public:
    // The product files are looked up under the context's system root.
    IdeExtensionCollector(const Context& context, Home home)
        : IdeExtensionCollector(context, std::move(home), context.system_root) {}
    IdeExtensionCollector(const Context&, Home home, std::filesystem::path root)
        : home_(std::move(home)), root_(std::move(root)) {}

    Result<std::vector<Component>> collect() const;

private:
    Home home_;
    std::filesystem::path root_;
};

}  // namespace nimbrel_endpoint_cli::collectors::ide_extensions
