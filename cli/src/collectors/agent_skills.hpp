// Agent skills: every entry of an AI coding agent's skills directory in one
// home is one skill, named by the "name" of the front matter of its
// "SKILL.md" or else by the entry's own name. A skills directory's list is
// kept in the scan cache, per agent, while the directory's modification time
// is unchanged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/mod.hpp"
#include "collectors/support.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::collectors::agent_skills {

inline constexpr const char* kTarget = "nimbrel_endpoint_cli::collectors::agent_skills";

// The scan-cache tool id of a skills directory's list.
inline constexpr std::string_view kToolId = "agent_skill";

// One agent and its skills directories, relative to the home.
struct SkillSource {
    std::string_view agent;
    std::vector<std::string_view> dirs;
};

// The agents, in the order their directories are read.
const std::vector<SkillSource>& skill_sources();

// The front matter of a SKILL.md text: when the text begins with "---", what
// follows it (line breaks at its start left out) up to the first line feed
// followed by "---". None without the opening or the closing marker.
std::optional<std::string_view> front_matter(std::string_view text);

// What is read of a front matter.
struct SkillFrontmatter {
    std::optional<std::string> name;
    bool operator==(const SkillFrontmatter&) const = default;
};

// Reads a front matter as YAML: a mapping (or nothing) of which "name" is
// taken, as written, when it is text; a null name is none. None when the
// YAML is malformed, holds more than one document, its top level is neither
// a mapping nor empty, gives "name" twice, or gives a "name" that is not a
// scalar.
std::optional<SkillFrontmatter> parse_front_matter(std::string_view yaml);

// The skill's name: the front matter's non-empty name when the SKILL.md text
// (none: it could not be read as UTF-8) has one, else the entry's name.
std::string skill_name(const std::optional<std::string>& skill_md, const std::string& entry_name);

// The component of one skill of `agent` found in the skills directory
// `source_path` (as written in the table, relative to the home).
Component skill_component(std::string_view agent, const std::string& name, std::string_view source_path);

// The key under which the list of `agent` for the skills directory `dir` is
// cached (tool id kToolId, with the modification time of the folder the
// directory leads to): the directory with "#" and the agent after it, so
// that a directory that several agents list has one entry per agent.
std::filesystem::path cache_key(const std::filesystem::path& dir, std::string_view agent);

// The skills of one open skills directory, in listing order: every entry
// whose name does not begin with "." (a file or a link counts like a
// directory), named by its SKILL.md (read through links, regular files only,
// within the cap of a home's files) or by itself.
std::vector<Component> scan_skill_dir(const utils::Dir& dir, std::string_view agent, std::string_view source_path);

class AgentSkillCollector {
public:
    AgentSkillCollector(const Context& context, Home home) : context_(context), home_(std::move(home)) {}

    // The home's skills, each (agent, name) once, from the first directory
    // that holds it; never an error.
    Result<std::vector<Component>> collect() const;

private:
    Context context_;
    Home home_;
};

}  // namespace nimbrel_endpoint_cli::collectors::agent_skills
