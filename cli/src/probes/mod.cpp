#include "probes/mod.hpp"

#include "collectors/merge.hpp"
#include "utils/fs.hpp"
#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::probes {

using collectors::Component;

std::vector<Component> merge_components_by_paths(std::vector<Component> components) {
    collectors::merge_in_place(components);
    return components;
}

std::string home_label(const std::filesystem::path& home) { return utils::path_text(home); }

Result<std::set<std::string>> validate_probe_names(const std::vector<std::string>& requested,
                                                   const std::vector<std::string>& valid) {
    std::string valid_list;
    for (const auto& v : valid) {
        if (!valid_list.empty()) valid_list += ", ";
        valid_list += v;
    }
    if (requested.empty()) {
        return Error("--probe requires at least one probe name. valid probes: " + valid_list);
    }
    std::set<std::string> selected;
    for (const auto& raw : requested) {
        // Unicode trimming is used only on valid UTF-8; other bytes get the ASCII trim and then
        // have to match a name exactly like the rest.
        std::string name(utils::is_valid_utf8(raw) ? utils::trim_unicode(raw) : utils::trim_ascii(raw));
        if (name.empty()) {
            return Error("--probe value is empty (check for stray or trailing commas). valid probes: " + valid_list);
        }
        bool known = false;
        for (const auto& v : valid) known = known || v == name;
        if (!known) return Error("unknown probe '" + name + "'. valid probes: " + valid_list);
        // The set folds repeats, so "node" and " node " select one probe, and it iterates in
        // sorted order rather than the order requested.
        selected.insert(std::move(name));
    }
    return selected;
}

}  // namespace nimbrel_endpoint_cli::probes
