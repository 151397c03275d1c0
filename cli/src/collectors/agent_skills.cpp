// Agent skills: the front matter of SKILL.md, the scan of a skills directory
// and the collector with its per-agent cache entries.
#include "collectors/agent_skills.hpp"

#include <cstdint>
#include <exception>
#include <map>
#include <new>
#include <set>
#include <utility>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "log.hpp"
#include "utils/fs.hpp"
#include "utils/home_fs.hpp"
#include "utils/purl.hpp"
#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::collectors::agent_skills {

namespace fs = std::filesystem;

const std::vector<SkillSource>& skill_sources() {
    static const std::vector<SkillSource> table = {
        {"claude-code", {".claude/skills", ".agents/skills"}},
        {"cursor-cli", {".cursor/skills-cursor", ".agents/skills"}},
        {"openai-codex", {".agents/skills"}},
        {"gemini-cli", {".agents/skills"}},
        {"opencode", {".agents/skills"}},
        {"augment-code", {".augment/skills"}},
    };
    return table;
}

// ---------------------------------------------------------------------------
// Front matter

std::optional<std::string_view> front_matter(std::string_view text) {
    if (text.size() < 3 || text.substr(0, 3) != "---") return std::nullopt;
    std::string_view rest = text.substr(3);
    while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);
    const std::size_t end = rest.find("\n---");
    if (end == std::string_view::npos) return std::nullopt;
    return rest.substr(0, end);
}

namespace {

// Ends the reading of a front matter that cannot be used.
struct Unusable {};

// Takes "name" from the events of one document: its top level must be a
// mapping or nothing; the other members are walked over (their keys are not
// compared). Anchored scalars are remembered for aliases.
class FrontMatterScan final : public YAML::EventHandler {
public:
    const SkillFrontmatter& result() const { return result_; }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
        if (anchor != YAML::NullAnchor) anchors_[anchor] = Anchored{false, std::nullopt};
        leaf(std::nullopt, false);
    }
    void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
        auto it = anchors_.find(anchor);
        if (it == anchors_.end()) throw Unusable{};
        leaf(it->second.text, it->second.collection);
    }
    void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        std::optional<std::string> text = yaml_scalar_text(tag, value);
        if (anchor != YAML::NullAnchor) anchors_[anchor] = Anchored{false, text};
        leaf(std::move(text), false);
    }
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(false, anchor);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(true, anchor);
    }
    void OnMapEnd() override { close(); }

private:
    struct Frame {
        bool mapping = false;
        bool at_key = true;
        bool value_is_name = false;  // the value coming is that of "name"
    };
    struct Anchored {
        bool collection = false;
        std::optional<std::string> text;
    };

    // The node about to start is the value of the top-level "name".
    bool at_name_value() const {
        return frames_.size() == 1 && frames_.front().mapping && !frames_.front().at_key &&
               frames_.front().value_is_name;
    }

    void leaf(std::optional<std::string> text, bool collection) {
        if (frames_.empty()) {
            // A top level that is a scalar other than null is no mapping.
            if (text || collection) throw Unusable{};
            return;
        }
        if (at_name_value()) {
            if (collection) throw Unusable{};
            result_.name = std::move(text);
        } else if (frames_.size() == 1 && frames_.front().mapping && frames_.front().at_key) {
            if (text && *text == "name" && !collection) {
                if (saw_name_) throw Unusable{};  // "name" given twice
                saw_name_ = true;
                frames_.front().value_is_name = true;
            }
        }
        done_node();
    }

    void open(bool mapping, YAML::anchor_t anchor) {
        if (frames_.empty() && !mapping) throw Unusable{};  // a sequence at the top
        if (at_name_value()) throw Unusable{};              // a name that is no text
        if (anchor != YAML::NullAnchor) anchors_[anchor] = Anchored{true, std::nullopt};
        Frame f;
        f.mapping = mapping;
        frames_.push_back(f);
    }

    void close() {
        frames_.pop_back();
        done_node();
    }

    // A node has ended inside the innermost container.
    void done_node() {
        if (frames_.empty()) return;
        Frame& parent = frames_.back();
        if (!parent.mapping) return;
        if (parent.at_key) {
            parent.at_key = false;
        } else {
            parent.at_key = true;
            parent.value_is_name = false;
        }
    }

    std::vector<Frame> frames_;
    std::map<YAML::anchor_t, Anchored> anchors_;
    bool saw_name_ = false;
    SkillFrontmatter result_;
};

}  // namespace

std::optional<SkillFrontmatter> parse_front_matter(std::string_view yaml) {
    // yaml-cpp misreads text that is not UTF-8, and a NUL byte (which YAML
    // does not allow) makes it guess another encoding.
    if (!utils::is_valid_utf8(yaml) || yaml.find('\0') != std::string_view::npos) return std::nullopt;
    // A carriage return alone is a line break in YAML; yaml-cpp keeps one
    // that ends the text (the last line of a front matter written with
    // CRLF) as part of the scalar before it.
    std::string text;
    text.reserve(yaml.size());
    for (std::size_t i = 0; i < yaml.size(); ++i) {
        const bool lone_cr = yaml[i] == '\r' && (i + 1 == yaml.size() || yaml[i + 1] != '\n');
        text += lone_cr ? '\n' : yaml[i];
    }
    FrontMatterScan scan;
    try {
        switch (read_first_yaml_document(text, scan)) {
            case YamlDocuments::None: return SkillFrontmatter{};
            case YamlDocuments::One: break;
            case YamlDocuments::More: return std::nullopt;
        }
    } catch (const Unusable&) {
        return std::nullopt;
    } catch (const YAML::Exception&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // What the reader gives must be text as well.
    if (scan.result().name && !utils::is_valid_utf8(*scan.result().name)) return std::nullopt;
    return scan.result();
}

std::string skill_name(const std::optional<std::string>& skill_md, const std::string& entry_name) {
    if (!skill_md) return entry_name;
    auto yaml = front_matter(*skill_md);
    if (!yaml) return entry_name;
    auto fm = parse_front_matter(*yaml);
    if (!fm || !fm->name || fm->name->empty()) return entry_name;
    return *fm->name;
}

Component skill_component(std::string_view agent, const std::string& name, std::string_view source_path) {
    Component c;
    c.type = ComponentType::AgentSkill;
    c.provider = ComponentProvider::AgentSkill;
    c.namespace_ = std::string(agent);
    c.name = name;
    auto purl = utils::purl::PackageUrl::create("agent-skill", name);
    if (purl.ok()) c.purl = purl->with_namespace(agent).to_string();
    AgentSkillDetails details;
    details.agent = std::string(agent);
    details.source_path = std::string(source_path);
    c.details = ComponentDetails(std::move(details));
    return c;
}

fs::path cache_key(const fs::path& dir, std::string_view agent) {
    std::string key = dir.native();
    key += '#';
    key += agent;
    return fs::path(std::move(key));
}

// ---------------------------------------------------------------------------
// Skills directories

namespace {

constexpr std::string_view kListingTag = "agent_skills/entries";

// SKILL.md of the entry `name` (links followed), when it is a regular UTF-8
// file within the cap.
std::optional<std::string> read_skill_md(const utils::Dir& dir, std::string_view name) {
    std::string rel(name);
    rel += "/SKILL.md";
    auto bytes = dir.read_file(rel, utils::Links::Follow);
    if (!bytes.ok() || !utils::is_valid_utf8(bytes.value())) return std::nullopt;
    return std::move(bytes).value();
}

}  // namespace

std::vector<Component> scan_skill_dir(const utils::Dir& dir, std::string_view agent, std::string_view source_path) {
    std::vector<Component> out;
    iter_entries(dir, kListingTag, [&](const utils::Entry& entry) {
        if (!entry.name.empty() && entry.name.front() == '.') return;
        const std::string name = utils::utf8_lossy(entry.name);
        out.push_back(skill_component(agent, skill_name(read_skill_md(dir, entry.name), name), source_path));
    });
    return out;
}

Result<std::vector<Component>> AgentSkillCollector::collect() const {
    log::Span span(log::Level::Info, kTarget, "collect", {log::field("collector", "agent_skills")});
    std::vector<Component> out;
    const auto home = home_.open();
    if (!home.ok()) return out;
    std::set<std::pair<std::string, std::string>> seen;
    for (const SkillSource& source : skill_sources()) {
        for (std::string_view rel : source.dirs) {
            // Skills folders are followed through links; the handle's time is
            // then that of the folder the link leads to.
            const auto dir = home->open_dir(rel, utils::Links::Follow);
            if (!dir.ok()) continue;  // missing: no skills
            std::vector<Component> found;
            auto mtime = context_.cache ? dir->mtime_ns() : std::nullopt;
            if (mtime) {
                const fs::path key = cache_key(dir->path(), source.agent);
                if (auto hit = context_.cache->get(kToolId, key, *mtime)) {
                    found = std::move(*hit);
                } else {
                    found = scan_skill_dir(*dir, source.agent, rel);
                    context_.cache->put(kToolId, key, *mtime, found);
                }
            } else {
                found = scan_skill_dir(*dir, source.agent, rel);
            }
            for (Component& c : found) {
                if (seen.emplace(c.namespace_, c.name).second) out.push_back(std::move(c));
            }
        }
    }
    return out;
}

}  // namespace nimbrel_endpoint_cli::collectors::agent_skills
