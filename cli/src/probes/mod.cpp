/*
 * Helpers that work on either side of a probe run: one checks the requested probe names before it,
 * another folds repeated components after it, and a third turns a home path into label text. They
 * keep no state between calls.
 */
#include "probes/mod.hpp"

#include <algorithm>
#include <unordered_map>

#include "utils/fs.hpp"
#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::probes {

using collectors::Component;

std::vector<Component> merge_components_by_paths(std::vector<Component> components) {
    std::vector<Component> out;
    out.reserve(components.size());
    std::unordered_map<std::string, std::size_t> index;
    index.reserve(components.size());
    for (auto& c : components) {
        // The map holds positions in out, not pointers. For package URLs A, B, A the map becomes A
        // to 0 and B to 1; the third insert fails and yields position 0, so that component is
        // folded into out[0].
        auto [it, inserted] = index.try_emplace(c.purl, out.size());
        if (inserted) {
            out.push_back(std::move(c));
            continue;
        }
        if (!c.details) continue;
        std::vector<std::string>* dup_paths = collectors::details_paths(*c.details);
        // A duplicate without paths is dropped whole, even where the kept component has no
        // details.
        if (dup_paths == nullptr || dup_paths->empty()) continue;
        Component& kept = out[it->second];
        std::vector<std::string>* kept_paths = kept.details ? collectors::details_paths(*kept.details) : nullptr;
        if (kept_paths == nullptr) {
            // No details, or agent-skill details without a path list: take the
            // duplicate's details whole.
            kept.details = std::move(*c.details);
            continue;
        }
        // A linear search: a package is seen in few places as a rule, and a
        // short scan beats building an index per component.
        for (auto& p : *dup_paths) {
            // The search also sees paths added in this loop, so a path repeated within the
            // duplicate is added once.
            if (std::find(kept_paths->begin(), kept_paths->end(), p) == kept_paths->end()) {
                kept_paths->push_back(std::move(p));
            }
        }
    }
    return out;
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
