// The SKILL.md front matter of the agent-skill collector
// (collectors/agent_skills front_matter, parse_front_matter, skill_name)
// and the skill component. Input: any bytes, read as a SKILL.md file.
//
// Properties: the front matter is the text after the opening "---" (and
// the line breaks after it) up to the first line feed followed by "---",
// and holds no such line feed itself; reading it never throws or hangs and
// gives the same answer twice; the skill's name is the front matter's
// non-empty name or else the entry's name, never empty; the component
// writes and reads back unchanged.
#include <optional>
#include <string>

#include "collectors/agent_skills.hpp"
#include "collectors/mod.hpp"
#include "support/fuzz.hpp"
#include "utils/utf8.hpp"

namespace collectors = nimbrel_endpoint_cli::collectors;
namespace skills = nimbrel_endpoint_cli::collectors::agent_skills;
namespace utils = nimbrel_endpoint_cli::utils;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = nimbrel_fuzz::as_text(data, size);
    const std::optional<std::string_view> fm = skills::front_matter(text);
    std::optional<std::string_view> want;
    if (text.substr(0, 3) == "---") {
        std::string_view rest = text.substr(3);
        const std::size_t body = rest.find_first_not_of("\r\n");
        rest = body == std::string_view::npos ? std::string_view() : rest.substr(body);
        const std::size_t end = rest.find("\n---");
        if (end != std::string_view::npos) want = rest.substr(0, end);
    }
    FUZZ_CHECK(fm == want);
    std::optional<std::string> name;
    if (fm) {
        FUZZ_CHECK(fm->find("\n---") == std::string_view::npos);
        const auto read = skills::parse_front_matter(*fm);
        FUZZ_CHECK(read == skills::parse_front_matter(*fm));
        if (read && read->name) name = read->name;
    }
    // SKILL.md is read as UTF-8 text: other bytes make it unreadable.
    const std::optional<std::string> skill_md =
        utils::is_valid_utf8(text) ? std::optional<std::string>(std::string(text)) : std::nullopt;
    const std::string got = skills::skill_name(skill_md, "entry-name");
    FUZZ_CHECK(!got.empty());
    if (skill_md && name && !name->empty()) {
        FUZZ_CHECK(got == *name);
    } else {
        FUZZ_CHECK(got == "entry-name");
    }

    const collectors::Component c = skills::skill_component("claude-code", got, ".claude/skills");
    auto back = collectors::components_from_json_text(collectors::components_to_json_text({c}));
    FUZZ_CHECK(back.ok() && back->size() == 1 && back->front() == c);
    return 0;
}
