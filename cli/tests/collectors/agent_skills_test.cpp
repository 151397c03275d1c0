// Agent skills: front matter of every shape, skills directories of every
// agent, the per-agent scan-cache entries and a linked skills folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "cache/sqlite.hpp"
#include "collectors/agent_skills.hpp"
#include "probes/registry.hpp"
#include "fixtures.hpp"

namespace fs = std::filesystem;
using namespace nimbrel_endpoint_cli;
using collectors::AgentSkillDetails;
using collectors::Component;
namespace skills = collectors::agent_skills;

using nimbrel_test::TempDir;
using nimbrel_test::write_file;

namespace {

// (namespace, name, source_path) of each component, in order.
using Row = std::tuple<std::string, std::string, std::string>;
// Reads the details as AgentSkillDetails without checking first, so a component with no details or
// with another kind must not be passed in. The order of the input is kept, which lets the tests
// check the order of agents as well as the content.
std::vector<Row> rows(const std::vector<Component>& cs) {
    std::vector<Row> out;
    for (const auto& c : cs) out.emplace_back(c.namespace_, c.name, std::get<AgentSkillDetails>(*c.details).source_path);
    return out;
}

// Directory listings come in no fixed order, so the tests sort both sides with this before
// comparing. It takes a copy and leaves the caller's vector as it was.
std::vector<Row> sorted(std::vector<Row> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Sets the modification time to 1,600,000,000 seconds and leaves the access time alone
// (UTIME_OMIT). A fixed time in the past makes any later change to the directory show as a
// different time. AT_SYMLINK_NOFOLLOW means that a link passed here would itself get the time, not
// its target. A failed ASSERT only returns from this helper; the calling test goes on.
void set_old_mtime(const fs::path& p) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void skill(const fs::path& dir, const std::string& skill_md) { write_file(dir / "SKILL.md", skill_md); }

// A cache in memory that counts its lookups and hits.
class CountingCache final : public cache::ScanCache {
public:
    // An entry counts only if its stored time equals mtime exactly; an older or a newer one is a
    // miss alike. A stale entry stays in the map until put overwrites it under the same key. Every
    // call raises gets, but only a match raises hits.
    std::optional<std::vector<Component>> get(std::string_view tool, const fs::path& dir, std::int64_t mtime) override {
        std::lock_guard lock(mutex_);
        ++gets;
        auto it = entries_.find({std::string(tool), dir.string()});
        if (it == entries_.end() || it->second.first != mtime) return std::nullopt;
        ++hits;
        return it->second.second;
    }
    // Replaces whatever the key held, so one directory never has two entries with different times.
    // Replacements raise puts too, so puts can exceed the number of keys.
    void put(std::string_view tool, const fs::path& dir, std::int64_t mtime, const std::vector<Component>& cs) override {
        std::lock_guard lock(mutex_);
        ++puts;
        entries_[{std::string(tool), dir.string()}] = {mtime, cs};
    }
    // Gives each key as "tool dir". The map keeps its keys sorted by tool and then by directory,
    // so tests can compare the result with a literal list whatever order the entries were stored
    // in. It takes no lock: call it once collecting has ended.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& [k, v] : entries_) out.push_back(k.first + " " + k.second);
        return out;
    }
    // Changed under the mutex but read by the tests directly, so read them only after collect or
    // run_probe has returned.
    int gets = 0, hits = 0, puts = 0;

private:
    std::mutex mutex_;
    // Maps (tool, directory) to (modification time, components). The time is part of the value,
    // not of the key, so a changed directory replaces its entry.
    std::map<std::pair<std::string, std::string>, std::pair<std::int64_t, std::vector<Component>>> entries_;
};

// Sets only the cache and leaves every other field of the context at its default. Passing the same
// cache to two collectors is how a test makes a second run see what the first one stored.
collectors::Context with_cache(cache::SharedCache c) {
    collectors::Context context;
    context.cache = std::move(c);
    return context;
}

}  // namespace

// The opening marker must be the very first bytes of the text, so a leading space or a title line
// means no front matter. The closing marker is a line feed followed by three dashes, and whatever
// follows those dashes on the line does not matter.
TEST(SkillFrontMatter, WhereItIs) {
    struct Case {
        std::string text;
        std::optional<std::string> want;
    };
    // In the "----" case only three dashes are the marker, so the fourth stays in the text:
    // "-\nname: a". The line feed before the closing marker is dropped but a carriage return
    // before it is kept, hence "name: a\r". Blank lines are dropped after the opening marker only:
    // "x: 1\n\n---" keeps one of its two line feeds.
    const Case cases[] = {
        {"---\nname: a\n---\nbody", "name: a"},
        {"---\r\nname: a\r\n---\r\nbody", "name: a\r"},
        {"---\n\n\r\nname: a\n---", "name: a"},
        {"---name: a\n---", "name: a"},
        {"----\nname: a\n---", "-\nname: a"},
        {"---\n---\n", std::nullopt},  // no line feed before the second marker
        {"---\nname: a\n", std::nullopt},
        {"---\nname: a\n--", std::nullopt},
        {"# Title\n---\nname: a\n---", std::nullopt},
        {" ---\nname: a\n---", std::nullopt},
        {"--", std::nullopt},
        {"", std::nullopt},
        {"---\n\n---", std::nullopt},  // the blank lines go with the opening marker
        {"---\n\n\n---", std::nullopt},
        {"---\nx: 1\n\n---", "x: 1\n"},
        {"---\nname: a\n---more\n---", "name: a"},
    };
    for (const Case& c : cases) {
        auto fm = skills::front_matter(c.text);
        // Comparing presence first, with an ASSERT, guarantees that want holds a value whenever fm
        // does, so the dereference below is valid.
        ASSERT_EQ(fm.has_value(), c.want.has_value()) << c.text;
        if (fm) {
            EXPECT_EQ(std::string(*fm), *c.want) << c.text;
        }
    }
}

// There are three outcomes to tell apart: unreadable text, readable text without a name, and
// readable text with one. Callers that need a name treat the first two alike, as the SkillNames
// cases show, but the parser itself keeps them separate.
TEST(SkillFrontMatter, WhatIsRead) {
    struct Case {
        std::string yaml;
        bool readable;
        std::optional<std::string> name;
    };
    // Scalars keep their source spelling: 0x1F stays "0x1F" and is not turned into 31. Only a
    // plain null or a !!null tag means no name, while 'null' in quotes is a real name. A second
    // name key makes the text unreadable even when the first is null. In the last case the
    // explicit length of 9 keeps the zero byte and the "b" after it, which a plain literal would
    // lose.
    const Case cases[] = {
        {"name: code-review\ndescription: Reviews code", true, "code-review"},
        {"name: code-review\r\ndescription: x\r", true, "code-review"},
        {"description: x\r\nname: last-line\r", true, "last-line"},
        {"description: x\rname: old-mac", true, "old-mac"},
        {"description: x\nname: '  spaced  '", true, "  spaced  "},
        {"name: \"quoted: yes\"", true, "quoted: yes"},
        {"name: 'null'", true, "null"},
        {"name: 123", true, "123"},
        {"name: 0x1F", true, "0x1F"},
        {"name: true", true, "true"},
        {"name: !!str null", true, "null"},
        {"name: |\n  multi\n  line\n", true, "multi\nline\n"},
        {"base: &n shared\nname: *n", true, "shared"},
        {"name: \"\"", true, ""},
        {"name:", true, std::nullopt},
        {"name: ~", true, std::nullopt},
        {"name: null", true, std::nullopt},
        {"name: NULL", true, std::nullopt},
        {"name: !!null x", true, std::nullopt},
        {"", true, std::nullopt},
        {"# only a comment", true, std::nullopt},
        {"~", true, std::nullopt},
        {"description: x", true, std::nullopt},
        {"meta:\n  name: nested", true, std::nullopt},
        // Other keys given twice are no concern of this reader.
        {"a: 1\na: 2\nname: dup-other", true, "dup-other"},
        {"{name: flow, x: [1, 2]}", true, "flow"},
        // Unreadable.
        {"name: a\nname: b", false, std::nullopt},
        {"name: ~\nname: b", false, std::nullopt},
        {"- name: a", false, std::nullopt},
        {"just text", false, std::nullopt},
        {"[name, a]", false, std::nullopt},
        {"name: [a, b]", false, std::nullopt},
        {"name: {first: a}", false, std::nullopt},
        {"base: &n [a]\nname: *n", false, std::nullopt},
        {"name: *missing", false, std::nullopt},
        {"name: a\n...\nname: b", false, std::nullopt},
        {"name: [unclosed", false, std::nullopt},
        {"name: \"unclosed", false, std::nullopt},
        {",", false, std::nullopt},
        {"\tname: a", false, std::nullopt},
        {"name: \xFF", false, std::nullopt},
        {std::string("name: a\0b", 9), false, std::nullopt},
    };
    for (const Case& c : cases) {
        auto fm = skills::parse_front_matter(c.yaml);
        ASSERT_EQ(fm.has_value(), c.readable) << c.yaml;
        if (fm) {
            // Compares the optionals themselves, so an empty string and no value are different
            // results: name: "" gives "", while name: with nothing after it gives nullopt.
            EXPECT_EQ(fm->name, c.name) << c.yaml;
        }
    }
    // Deep nesting ends in an error of the reader, not a crash.
    EXPECT_FALSE(skills::parse_front_matter("a: " + std::string(100000, '[')));
}

// Finding the front matter and parsing it are joined here: if either step fails, or the name is
// missing or empty, the directory name is used. With two name keys neither wins; the result is
// "dir" and not "a". A missing SKILL.md is passed as nullopt and ends the same way.
TEST(SkillFrontMatter, SkillNames) {
    struct Case {
        std::optional<std::string> skill_md;
        std::string want;
    };
    const Case cases[] = {
        {"---\nname: code-review\n---\n# Review", "code-review"},
        {"---\r\nname: crlf-name\r\n---\r\n", "crlf-name"},
        {std::nullopt, "dir"},
        {"# No front matter\nname: x", "dir"},
        {"---\nname: never-closed\n", "dir"},
        {"---\nname: ''\n---\n", "dir"},
        {"---\nname:\n---\n", "dir"},
        {"---\nname: a\nname: b\n---\n", "dir"},
        {"---\n- a list\n---\n", "dir"},
        {"---\ndescription: no name\n---\n", "dir"},
    };
    for (const Case& c : cases) EXPECT_EQ(skills::skill_name(c.skill_md, "dir"), c.want) << c.skill_md.value_or("(none)");
}

// The agent appears twice, as the namespace and inside the details, and both must agree. A skill
// has no version: the package URL then has no "@" part and the JSON has no version key, instead of
// an empty one.
TEST(SkillComponent, Fields) {
    const Component c = skills::skill_component("claude-code", "code-review", ".claude/skills");
    EXPECT_EQ(c.type, collectors::ComponentType::AgentSkill);
    EXPECT_EQ(c.provider, collectors::ComponentProvider::AgentSkill);
    EXPECT_EQ(c.namespace_, "claude-code");
    EXPECT_EQ(c.name, "code-review");
    EXPECT_EQ(c.version, "");
    EXPECT_EQ(c.purl, "pkg:agent-skill/claude-code/code-review");
    EXPECT_EQ(std::get<AgentSkillDetails>(*c.details), (AgentSkillDetails{"claude-code", ".claude/skills"}));
    EXPECT_EQ(collectors::components_to_json_text({c}),
              R"([{"type":"agent_skill","provider":"agent_skill","namespace":"claude-code","name":"code-review",)"
              R"("purl":"pkg:agent-skill/claude-code/code-review","details":{"type":"agent_skill","agent":"claude-code",)"
              R"("source_path":".claude/skills"}}])");
    // A slash or "@" in a name would otherwise read as a separator in the package URL, so "a
    // b/c@d" becomes a%20b%2Fc%40d. The source path is not part of the URL, which is why the same
    // skill name in two directories of one agent gets the same URL.
    EXPECT_EQ(skills::skill_component("opencode", "a b/c@d", ".agents/skills").purl,
              "pkg:agent-skill/opencode/a%20b%2Fc%40d");
}

// Both an empty home and a home that does not exist must give a successful, empty result.
// Reporting an error for either would fail on machines where no agent is installed.
TEST(AgentSkillCollector, NoSkillsDirectories) {
    TempDir t;
    EXPECT_TRUE(skills::AgentSkillCollector(collectors::Context{}, collectors::Home(t.path())).collect()->empty());
    EXPECT_TRUE(skills::AgentSkillCollector(collectors::Context{}, collectors::Home(t.path() / "none")).collect()->empty());
}

// One home covers the ways a skill gets its name and the ways directories overlap. The directory
// .agents/skills is read for five agents, and a name that an agent already has from an earlier
// directory is not added to that agent again.
TEST(AgentSkillCollector, EveryAgentsDirectories) {
    TempDir t;
    const fs::path h = t.path();
    // Directory and front matter differ on purpose: the expected name is code-review, so the front
    // matter wins over "review".
    skill(h / ".claude/skills/review", "---\nname: code-review\ndescription: x\n---\n");
    skill(h / ".claude/skills/shared", "no front matter");
    fs::create_directories(h / ".claude/skills/bare");  // no SKILL.md
    write_file(h / ".claude/skills/notes.txt", "a plain file counts");
    // Its front matter is valid, yet "hidden" is in neither expected list: entries starting with a
    // dot are skipped whatever they contain.
    skill(h / ".claude/skills/.hidden", "---\nname: hidden\n---\n");
    // Duplicates are judged by the final name and not by the directory name. This "shared" becomes
    // other-name, so claude-code keeps both, while "bare" below resolves to a name claude-code
    // already has and is dropped for that agent only.
    skill(h / ".agents/skills/shared", "---\nname: other-name\n---\n");  // named otherwise: its own skill
    skill(h / ".agents/skills/bare", "");                               // the same name as claude's
    skill(h / ".agents/skills/common", "---\r\nname: common-skill\r\n---\r\n");
    // An empty name here and a null one below both fall back to the directory name, giving
    // cursor-only and aug.
    skill(h / ".cursor/skills-cursor/cursor-only", "---\nname: ''\n---\n");
    skill(h / ".augment/skills/aug", "---\nname: null\n---\n");

    auto found = skills::AgentSkillCollector(collectors::Context{}, collectors::Home(h)).collect();
    ASSERT_TRUE(found.ok());
    const std::vector<Row> claude = sorted({{"claude-code", "code-review", ".claude/skills"},
                                            {"claude-code", "shared", ".claude/skills"},
                                            {"claude-code", "bare", ".claude/skills"},
                                            {"claude-code", "notes.txt", ".claude/skills"}});
    std::vector<Row> got = rows(*found);
    // The first four come from .claude/skills (in listing order), then the
    // shared directory's skills of claude-code that are new.
    ASSERT_GE(got.size(), 4u);
    // The slice relies on the size check above. Sorting within it ignores the listing order but
    // still proves that the agent's own directory comes before the shared one.
    EXPECT_EQ(sorted({got.begin(), got.begin() + 4}), claude);
    std::vector<Row> rest = sorted({got.begin() + 4, got.end()});
    // The 16 rows are 2 for claude-code, 4 for cursor-cli (its own one plus three shared), 3 each
    // for openai-codex, gemini-cli and opencode, and 1 for augment-code. "bare" appears for every
    // agent of the shared directory except claude-code.
    EXPECT_EQ(rest, sorted({
                        {"claude-code", "other-name", ".agents/skills"},
                        {"claude-code", "common-skill", ".agents/skills"},
                        {"cursor-cli", "cursor-only", ".cursor/skills-cursor"},
                        {"cursor-cli", "other-name", ".agents/skills"},
                        {"cursor-cli", "bare", ".agents/skills"},
                        {"cursor-cli", "common-skill", ".agents/skills"},
                        {"openai-codex", "other-name", ".agents/skills"},
                        {"openai-codex", "bare", ".agents/skills"},
                        {"openai-codex", "common-skill", ".agents/skills"},
                        {"gemini-cli", "other-name", ".agents/skills"},
                        {"gemini-cli", "bare", ".agents/skills"},
                        {"gemini-cli", "common-skill", ".agents/skills"},
                        {"opencode", "other-name", ".agents/skills"},
                        {"opencode", "bare", ".agents/skills"},
                        {"opencode", "common-skill", ".agents/skills"},
                        {"augment-code", "aug", ".augment/skills"},
                    }));
    // Agents in table order.
    std::vector<std::string> agents;
    // Keeps one name per run of equal neighbours. If an agent's components were split by those of
    // another, its name would appear twice and the comparison below would fail.
    for (const auto& c : *found) {
        if (agents.empty() || agents.back() != c.namespace_) agents.push_back(c.namespace_);
    }
    EXPECT_EQ(agents, (std::vector<std::string>{"claude-code", "cursor-cli", "openai-codex", "gemini-cli", "opencode",
                                                "augment-code"}));
}

// Each entry here has something that cannot be read normally. The rule is that one bad entry
// neither stops the collection nor disappears: it is listed under its directory name, and the
// others are unaffected.
TEST(AgentSkillCollector, BadEntries) {
    TempDir t;
    const fs::path dir = t.path() / ".claude/skills";
    fs::create_directories(dir / "fifo-skill");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so a plain open would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo-skill/SKILL.md").c_str(), 0600), 0);
    fs::create_directories(dir / "zero-skill");
    // /dev/zero never reaches an end of file, so reading SKILL.md to its end would never finish.
    fs::create_symlink("/dev/zero", dir / "zero-skill/SKILL.md");
    fs::create_directories(dir / "dir-skill/SKILL.md");
    // The lone byte E9 is not valid UTF-8, so the front matter is unreadable and the directory
    // name is used.
    skill(dir / "latin1-skill", "---\nname: caf\xE9\n---\n");
    // The byte FF cannot stand in UTF-8 text. The expected name has EF BF BD, the replacement
    // character U+FFFD, in its place.
    skill(dir / std::string("bad\xFFname"), "no front matter");
    fs::create_directories(dir / "looped");
    // The link points at itself, so opening it fails with too many levels of links. This is a
    // different failure from a file that is missing.
    fs::create_symlink("SKILL.md", dir / "looped/SKILL.md");
    skill(t.path() / "target", "---\nname: through-a-link\n---\n");
    // A linked directory is read through the link, so its name comes from the target's front
    // matter and "linked" is not expected. The dangling link below has nothing to read and keeps
    // its own name.
    fs::create_directory_symlink(t.path() / "target", dir / "linked");
    fs::create_symlink(t.path() / "missing", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "a-fifo").c_str(), 0600), 0);

    auto found = skills::AgentSkillCollector(collectors::Context{}, collectors::Home(t.path())).collect();
    ASSERT_TRUE(found.ok());
    std::vector<std::string> names;
    for (const auto& c : *found) names.push_back(c.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a-fifo", "bad\xEF\xBF\xBDname", "dangling", "dir-skill", "fifo-skill",
                                               "latin1-skill", "looped", "through-a-link", "zero-skill"}));
}

// Three runs over the same home: one fills the cache, one must be answered from it after a
// SKILL.md was edited, and one without a cache shows what the files really say by then.
TEST(AgentSkillCollector, CachedPerAgentAndServedOnTheSecondRun) {
    TempDir t;
    const fs::path h = t.path() / "home";
    skill(h / ".claude/skills/one", "---\nname: first-name\n---\n");
    skill(h / ".agents/skills/two", "---\nname: shared-skill\n---\n");
    // The times are set after the skills are written, because creating an entry in a directory
    // updates that directory's time.
    set_old_mtime(h / ".claude/skills");
    set_old_mtime(h / ".agents/skills");

    auto counting = std::make_shared<CountingCache>();
    const auto first = skills::AgentSkillCollector(with_cache(counting), collectors::Home(h)).collect().value();
    EXPECT_EQ(counting->hits, 0);
    // Each agent has its own entry for the shared directory; the missing
    // directories are neither looked up nor stored.
    const std::string a = (h / ".agents/skills").string(), c = (h / ".claude/skills").string();
    // The cached directory key is the path followed by "#" and the agent, since one shared
    // directory yields components with a different namespace for each agent. A key without the
    // agent would hand one agent's components to another.
    EXPECT_EQ(counting->keys(), (std::vector<std::string>{"agent_skill " + a + "#claude-code",
                                                          "agent_skill " + a + "#cursor-cli",
                                                          "agent_skill " + a + "#gemini-cli",
                                                          "agent_skill " + a + "#openai-codex",
                                                          "agent_skill " + a + "#opencode",
                                                          "agent_skill " + c + "#claude-code"}));
    // Five agents store the shared directory and claude-code also stores its own, which makes 6.
    // The second run must then find exactly these 6.
    EXPECT_EQ(counting->puts, 6);

    // An edited SKILL.md does not change its skills directory: the second
    // run is served from the cache and gives the same components.
    skill(h / ".claude/skills/one", "---\nname: edited-name\n---\n");
    const auto second = skills::AgentSkillCollector(with_cache(counting), collectors::Home(h)).collect().value();
    EXPECT_EQ(counting->hits, 6);
    EXPECT_EQ(second, first);
    // The same without a cache reads the files again.
    const auto fresh = skills::AgentSkillCollector(collectors::Context{}, collectors::Home(h)).collect().value();
    // front() is the edited skill because claude-code is the first agent and its own directory,
    // holding just this one skill, is read before the shared one.
    EXPECT_EQ(fresh.front().name, "edited-name");
    EXPECT_EQ(fresh.size(), first.size());
}

// The skills folder is a link to a directory outside the home. What matters for the cache is the
// time of the target, since adding a skill changes the target and not the link.
TEST(AgentSkillCollector, SqliteCacheAndALinkedSkillsFolder) {
    TempDir t;
    const fs::path h = t.path() / "home";
    const fs::path target = t.path() / "dotfiles/skills";
    skill(target / "alpha", "---\nname: alpha\n---\n");
    fs::create_directories(h / ".claude");
    fs::create_directory_symlink(target, h / ".claude/skills");
    // The target is named directly, because the helper does not follow links: given the link, it
    // would leave the target's time unchanged.
    set_old_mtime(target);
    auto opened = cache::SqliteCache::open(t.path() / "cache/scan-cache.db");
    ASSERT_TRUE(opened.ok());
    cache::SharedCache db = opened.value();

    // Builds a new collector on each call, so the database is the only thing carried from one call
    // to the next.
    auto names = [&] {
        std::vector<std::string> out;
        const std::vector<Component> found =
            skills::AgentSkillCollector(with_cache(db), collectors::Home(h)).collect().value();
        for (const auto& c : found) out.push_back(c.name);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(names(), std::vector<std::string>{"alpha"});
    // Served from the database while the target is unchanged.
    skill(target / "alpha", "---\nname: renamed\n---\n");
    // Sets the time back to the stored value, so the next lookup matches and the old name "alpha"
    // comes back despite the edit.
    set_old_mtime(target);
    EXPECT_EQ(names(), std::vector<std::string>{"alpha"});
    // A skill added behind the link changes the target's time: it is seen.
    skill(target / "beta", "---\nname: beta\n---\n");
    // Creating beta gives the target a current time, which no longer equals the stored one. The
    // whole directory is then read again, so the earlier rename of alpha shows up together with
    // beta.
    EXPECT_EQ(names(), (std::vector<std::string>{"beta", "renamed"}));
}

// Both homes hold a skill named "same" for claude-code under different directory names. Their
// package URLs are equal, so the merged result has it once, followed by the one skill that only
// the second home has.
TEST(AgentSkillsProbe, MergesHomesByPackageUrl) {
    TempDir a, b;
    skill(a.path() / ".claude/skills/x", "---\nname: same\n---\n");
    skill(b.path() / ".claude/skills/y", "---\nname: same\n---\n");
    skill(b.path() / ".augment/skills/z", "");
    probes::ProbeInputs inputs;
    inputs.homes = {collectors::Home(a.path()), collectors::Home(b.path())};
    for (const auto& p : probes::probe_table()) {
        if (p.name != "agent_skills") continue;
        auto out = probes::run_probe(p, inputs);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(rows(std::get<0>(out->value)), (std::vector<Row>{{"claude-code", "same", ".claude/skills"},
                                                                   {"augment-code", "z", ".augment/skills"}}));
    }
}

// The home contains a link to a folder that only root can enter. If the probe read it with root's
// rights, roots-skill would be reported; reading as the owner must leave it out without failing
// the probe.
TEST(AgentSkillsProbe, ARootRunReadsEachHomeAsItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's identity";
    TempDir t;
    // The other user must be able to pass through the temporary directory to reach the home.
    // Without this, users-skill could not be read either.
    fs::permissions(t.path(), fs::perms(0755));
    const fs::path home = t.path() / "home";
    const fs::path secret = t.path() / "root-only";
    skill(secret / "skills/hidden", "---\nname: roots-skill\n---\n");
    fs::permissions(secret, fs::perms(0700));
    skill(home / ".claude/skills/mine", "---\nname: users-skill\n---\n");
    fs::create_directories(home / ".agents");
    fs::create_directory_symlink(secret / "skills", home / ".agents/skills");
    // lchown changes the link itself and not what it points to, and the iterator does not enter
    // linked directories by default. The root-only folder therefore keeps its owner, on which the
    // test depends.
    for (const auto& p : fs::recursive_directory_iterator(home)) ::lchown(p.path().c_str(), 65534, 65534);
    ::lchown(home.c_str(), 65534, 65534);

    auto cache = std::make_shared<CountingCache>();
    probes::ProbeInputs inputs;
    // The ids are the ones given to lchown above, so the probe reads as the actual owner of the
    // files.
    inputs.homes = {collectors::Home(home, utils::Owner{65534, 65534, {65534}})};
    inputs.context.cache = cache;
    for (const auto& p : probes::probe_table()) {
        if (p.name != "agent_skills") continue;
        auto out = probes::run_probe(p, inputs);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(rows(std::get<0>(out->value)), (std::vector<Row>{{"claude-code", "users-skill", ".claude/skills"}}));
    }
    // Only the folder the owner could read was stored.
    EXPECT_EQ(cache->keys(), std::vector<std::string>{"agent_skill " + (home / ".claude/skills").string() + "#claude-code"});
}
