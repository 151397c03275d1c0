// Python distributions and components, the site-packages scan, the settings
// of conda and Poetry, and the Python collectors.
#include "collectors/pypi.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iterator>
#include <map>
#include <new>
#include <thread>
#include <utility>

#include <toml++/toml.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "cache/dir_scan.hpp"
#include "collectors/merge.hpp"
#include "log.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/purl.hpp"
#include "utils/utf8.hpp"
#include "utils/walk.hpp"

namespace nimbrel_endpoint_cli::collectors::pypi {

namespace fs = std::filesystem;
namespace json = utils::json;
using utils::Dir;
using utils::Entry;
using utils::EntryType;
using utils::Links;

namespace {

bool blank(std::string_view text) { return utils::trim_unicode(text).empty(); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The names of the entries of `dir` that are directories themselves, in
// listing order, for those that `keep` accepts.
std::vector<std::string> child_dirs(const Dir& dir, std::string_view tag,
                                    const std::function<bool(std::string_view)>& keep = {}) {
    std::vector<std::string> names;
    iter_entries(dir, tag, [&](const Entry& entry) {
        if (entry.type != EntryType::Directory) return;
        if (keep && !keep(entry.name)) return;
        names.emplace_back(entry.name);
    });
    return names;
}

// Moves the components of `found` to the end of `out`.
void append(std::vector<Component>& out, std::vector<Component>&& found) {
    if (out.empty()) {
        out = std::move(found);
        return;
    }
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
}

}  // namespace

// ---------------------------------------------------------------------------
// Distributions and components

std::string pypi_purl(std::string_view name, std::string_view version) {
    // "pypi" is a valid type: the builder lower-cases the name (Unicode
    // rules) and turns "_" into "-".
    auto purl = utils::purl::PackageUrl::create("pypi", name);
    if (!purl.ok()) return {};
    if (!version.empty()) purl->with_version(version);
    return purl->to_string();
}

Component pypi_component(std::string name, std::string version, std::vector<std::string> paths) {
    Component c;
    c.type = ComponentType::Package;
    c.provider = ComponentProvider::Pypi;
    c.namespace_ = "pypi";
    c.purl = pypi_purl(name, version);
    c.name = std::move(name);
    c.version = std::move(version);
    PackageDetails details;
    details.paths = std::move(paths);
    c.details = ComponentDetails(std::move(details));
    return c;
}

bool is_dist_info_name(std::string_view name) {
    static constexpr std::string_view kSuffix = ".dist-info";
    if (!name.ends_with(kSuffix)) return false;
    if (!utils::is_valid_utf8(name)) return false;
    return name.substr(0, name.size() - kSuffix.size()).find('-') != std::string_view::npos;
}

std::optional<NameVersion> parse_metadata(std::string_view bytes) {
    if (!utils::is_valid_utf8(bytes)) return std::nullopt;
    std::optional<std::string_view> name;
    std::optional<std::string_view> version;
    std::string_view rest = bytes;
    while (!rest.empty() && !(name && version)) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (blank(line)) break;  // the end of the header block
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        const std::string_view value = utils::trim_unicode(line.substr(colon + 1));
        if (ascii_iequals(key, "name")) name = value;
        else if (ascii_iequals(key, "version")) version = value;
    }
    if (!name || !version || name->empty() || version->empty()) return std::nullopt;
    return NameVersion{std::string(*name), std::string(*version)};
}

namespace {

// Hands the name and version of every distribution of `site` to `fn`, in
// listing order.
void for_each_distribution(const Dir& site, const std::function<void(NameVersion&&)>& fn) {
    std::string file;
    iter_entries(site, kDistInfosTag, [&](const Entry& entry) {
        if (entry.type != EntryType::Directory || !is_dist_info_name(entry.name)) return;
        file.assign(entry.name);
        file += "/METADATA";
        auto bytes = site.read_file(file, Links::NoFollow);
        if (!bytes.ok()) return;
        if (auto found = parse_metadata(bytes.value())) fn(std::move(*found));
    });
}

}  // namespace

std::vector<FoundDistribution> enumerate_packages_in_site_packages(const Dir& site_packages) {
    std::vector<FoundDistribution> out;
    for_each_distribution(site_packages, [&](NameVersion&& nv) {
        out.push_back(FoundDistribution{std::move(nv.name), std::move(nv.version), site_packages.path()});
    });
    return out;
}

std::vector<FoundDistribution> enumerate_packages_in_site_packages(const fs::path& site_packages) {
    auto dir = Dir::open(site_packages, Links::Follow);
    if (!dir.ok()) return {};
    return enumerate_packages_in_site_packages(dir.value());
}

std::vector<Component> cached_site_packages_scan(const cache::SharedCache& cache, const Dir& site_packages) {
    return cache::cached_dir_scan(cache, kToolId, site_packages, [&] {
        std::vector<Component> out;
        const std::string path = utils::path_text(site_packages.path());
        for_each_distribution(site_packages, [&](NameVersion&& nv) {
            out.push_back(pypi_component(std::move(nv.name), std::move(nv.version), {path}));
        });
        return out;
    });
}

// ---------------------------------------------------------------------------
// The machine's packages

std::optional<std::vector<NameVersion>> parse_pip_list(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc.ok()) return std::nullopt;
    auto list = json::read_list<NameVersion>(doc.value(), [](const json::Value& item) -> Result<NameVersion> {
        if (!item.is_object()) return json::invalid_type(item, "struct PipPackage");
        NameVersion nv;
        const json::FieldRule rules[] = {
            {"name", true, json::text_into(nv.name)},
            {"version", true, json::text_into(nv.version)},
        };
        Status st = json::read_fields(item, rules);
        if (!st.ok()) return std::move(st).error();
        return nv;
    });
    if (!list.ok()) return std::nullopt;
    return std::move(list).value();
}

namespace {

constexpr std::string_view kOsquerySql = "SELECT name, version, path FROM python_packages LIMIT 100000";
constexpr const char* kPurelibScript = "import sysconfig,sys;sys.stdout.write(sysconfig.get_paths()['purelib'])";

// osquery's rows, or none when osquery is not there, fails or has none.
std::optional<std::vector<Component>> from_osquery(const Context& context) {
    auto rows = osquery_rows(context, kOsquerySql);
    if (!rows) return std::nullopt;
    std::vector<Component> out;
    for (osquery::Row& row : *rows) {
        auto name = row.find("name");
        if (name == row.end()) continue;
        if (blank(name->second)) {
            NLOG_DEBUG(kTarget, "dropping package with empty name from osquery results",
                       log::field("collector", "pypi"));
            continue;
        }
        auto version = row.find("version");
        auto path = row.find("path");
        std::vector<std::string> paths;
        if (path != row.end() && !path->second.empty()) paths.push_back(std::move(path->second));
        out.push_back(pypi_component(std::move(name->second),
                                     version != row.end() ? std::move(version->second) : std::string(),
                                     std::move(paths)));
    }
    return out;
}

std::optional<fs::path> first_tool(const Context& context, const char* first, const char* second) {
    if (auto found = find_tool(context, first)) return found;
    return find_tool(context, second);
}

// The interpreter's purelib directory; none on any failure.
std::optional<std::string> purelib_dir(const Context& context) {
    auto python = first_tool(context, "python3", "python");
    if (!python) return std::nullopt;
    auto out = run_tool(*python, {"-c", kPurelibScript}, context.limits.python);
    if (!out || !out->status.success() || !utils::is_valid_utf8(out->stdout_bytes)) return std::nullopt;
    std::string_view text = utils::trim_unicode(out->stdout_bytes);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// "pip list --format=json", started again after a wait while the executable
// is busy; the components of its listing.
std::vector<Component> collect_pip_list_with_timeout(const fs::path& pip, const TimeLimits& limits,
                                                     const std::optional<std::string>& purelib) {
    std::optional<utils::ProcessOutput> listed;
    for (unsigned attempt = 1; !listed; ++attempt) {
        auto ran = run_tool_checked(pip, {"list", "--format=json"}, limits.pip);
        if (ran.ok()) {
            listed = std::move(ran).value();
            break;
        }
        const utils::ProcessError& error = ran.error();
        const bool busy = error.kind == utils::ProcessError::Kind::Io && error.os_errno == ETXTBSY;
        if (!busy || attempt >= kPipBusyAttempts) return {};
        std::this_thread::sleep_for(limits.pip_busy_wait);
    }
    if (listed->stdout_bytes.empty()) return {};
    auto packages = parse_pip_list(listed->stdout_bytes);
    if (!packages) return {};
    std::vector<Component> out;
    out.reserve(packages->size());
    for (NameVersion& p : *packages) {
        if (blank(p.name)) {
            NLOG_DEBUG(kTarget, "dropping package with empty name from pip list output",
                       log::field("collector", "pypi"));
            continue;
        }
        std::vector<std::string> paths;
        if (purelib) paths.push_back(*purelib);
        out.push_back(pypi_component(std::move(p.name), std::move(p.version), std::move(paths)));
    }
    return out;
}

}  // namespace

Result<std::vector<Component>> PypiCollector::collect() const {
    log::Span span(log::Level::Info, kTarget, "collect", {log::field("collector", "pypi")});
    if (auto rows = from_osquery(context_)) return std::move(*rows);
    auto pip = first_tool(context_, "pip3", "pip");
    if (!pip) return std::vector<Component>{};
    const std::optional<std::string> purelib = purelib_dir(context_);
    return collect_pip_list_with_timeout(*pip, context_.limits, purelib);
}

// ---------------------------------------------------------------------------
// Per-user installations

void append_site_packages_from_lib(const Dir& lib, const SiteSink& sink) {
    const std::vector<std::string> versions = child_dirs(lib, kVersionDirsTag, [](std::string_view name) {
        return utils::is_valid_utf8(name) && name.starts_with("python");
    });
    for (const std::string& name : versions) {
        auto site = lib.open_dir(name + "/site-packages", Links::NoFollow);
        if (site.ok()) sink(site.value());
    }
}

void enumerate_python_site_packages(const Dir& parent, std::span<const std::string> fixed, const SiteSink& sink) {
    std::vector<std::string> suffix(fixed.begin(), fixed.end());
    suffix.emplace_back("lib");
    for_each_version_dir(parent, suffix, kSiteParentsTag, [&](Dir lib) { append_site_packages_from_lib(lib, sink); });
}

// --- .condarc

namespace {

// Ends the reading of a .condarc that cannot be used.
struct Unusable {};

// At most this many bytes of entry text are built from one document
// (aliases repeat what they name), so that no document can exhaust memory.
constexpr std::size_t kCondarcTextBudget = std::size_t{32} << 20;

using Entries = std::vector<std::optional<std::string>>;

// Takes "envs_dirs" from the events of one document. Anchored scalars and
// anchored lists of scalars are remembered for the aliases that name them.
class EnvsDirsScan final : public YAML::EventHandler {
public:
    // The list, when the top level is a mapping whose "envs_dirs" is one.
    const std::optional<Entries>& envs_dirs() const { return envs_dirs_; }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
        remember(anchor, Node{Node::Kind::Scalar, std::nullopt, {}});
        leaf(Node{Node::Kind::Scalar, std::nullopt, {}});
    }
    void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        Node node{Node::Kind::Scalar, yaml_scalar_text(tag, value), {}};
        remember(anchor, node);
        leaf(std::move(node));
    }
    void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
        auto it = anchors_.find(anchor);
        if (it == anchors_.end()) throw Unusable{};
        // What an alias names is copied: that is what the budget counts.
        spend(it->second.text);
        for (const auto& item : it->second.items) spend(item);
        leaf(it->second);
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
    // A complete node as far as this reader cares: a scalar (text or null),
    // a list of scalars, or another collection.
    struct Node {
        enum class Kind { Scalar, List, Other } kind = Kind::Other;
        std::optional<std::string> text;
        Entries items;
    };
    struct Frame {
        bool mapping = false;
        bool at_key = true;
        bool value_is_envs = false;  // the value coming is that of "envs_dirs"
        bool flat = true;            // a sequence of scalars so far
        bool record = false;         // its items are kept (anchored, or the list itself)
        bool is_envs = false;        // the "envs_dirs" list
        YAML::anchor_t anchor = YAML::NullAnchor;
        Entries items;
    };

    void spend(const std::optional<std::string>& text) {
        const std::size_t n = text ? text->size() + 1 : 1;
        if (n > budget_) throw std::bad_alloc();
        budget_ -= n;
    }

    void remember(YAML::anchor_t anchor, const Node& node) {
        if (anchor == YAML::NullAnchor) return;
        anchors_[anchor] = node;
    }

    bool at_envs_value() const {
        return frames_.size() == 1 && frames_.front().mapping && !frames_.front().at_key &&
               frames_.front().value_is_envs;
    }

    // A node has ended: it goes to its place in the innermost frame.
    void leaf(Node node) {
        if (frames_.empty()) {
            // A top level that is no mapping: usable only as nothing at all.
            if (node.kind != Node::Kind::Scalar || node.text) throw Unusable{};
            return;
        }
        Frame& top = frames_.back();
        if (at_envs_value()) {
            if (node.kind == Node::Kind::List) {
                envs_dirs_ = std::move(node.items);
            } else if (node.kind == Node::Kind::Other || node.text) {
                throw Unusable{};  // not a list
            }
            // null: as if absent
        } else if (frames_.size() == 1 && top.mapping && top.at_key) {
            if (node.kind == Node::Kind::Scalar && node.text && *node.text == "envs_dirs") {
                if (seen_envs_) throw Unusable{};  // "envs_dirs" given twice
                seen_envs_ = true;
                top.value_is_envs = true;
            }
        } else if (!top.mapping) {
            if (node.kind != Node::Kind::Scalar) {
                if (top.is_envs) throw Unusable{};  // an entry that is a list or a mapping
                top.flat = false;
            } else if (top.record && top.flat) {
                top.items.push_back(std::move(node.text));
            }
        }
        advance();
    }

    void advance() {
        if (frames_.empty()) return;
        Frame& top = frames_.back();
        if (!top.mapping) return;
        if (top.at_key) {
            top.at_key = false;
        } else {
            top.at_key = true;
            top.value_is_envs = false;
        }
    }

    void open(bool mapping, YAML::anchor_t anchor) {
        if (frames_.empty() && !mapping) throw Unusable{};  // a sequence at the top
        Frame f;
        f.mapping = mapping;
        f.anchor = anchor;
        if (!mapping) {
            f.is_envs = at_envs_value();
            f.record = f.is_envs || anchor != YAML::NullAnchor;
        } else if (at_envs_value()) {
            throw Unusable{};  // a mapping for "envs_dirs"
        } else if (!frames_.empty() && frames_.back().is_envs) {
            throw Unusable{};  // an entry that is a mapping
        }
        frames_.push_back(std::move(f));
    }

    void close() {
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        Node node;
        if (!f.mapping && f.flat) {
            node.kind = Node::Kind::List;
            node.items = std::move(f.items);
        }
        remember(f.anchor, node);
        if (frames_.empty()) return;
        leaf(std::move(node));
    }

    std::vector<Frame> frames_;
    std::map<YAML::anchor_t, Node> anchors_;
    bool seen_envs_ = false;
    std::size_t budget_ = kCondarcTextBudget;
    std::optional<Entries> envs_dirs_;
};

}  // namespace

std::optional<Entries> parse_condarc_envs_dirs(std::string_view text) {
    // yaml-cpp misreads text that is not UTF-8, and YAML allows no NUL byte.
    if (!utils::is_valid_utf8(text) || has_nul(text)) return std::nullopt;
    try {
        EnvsDirsScan scan;
        if (read_first_yaml_document(text, scan) != YamlDocuments::One) return std::nullopt;
        // yaml-cpp writes the escapes \N and \_ as single bytes that are not
        // UTF-8: an entry must be text like the file it came from.
        if (const auto& entries = scan.envs_dirs()) {
            for (const auto& entry : *entries)
                if (entry && !utils::is_valid_utf8(*entry)) return std::nullopt;
        }
        return scan.envs_dirs();
    } catch (const Unusable&) {
    } catch (const YAML::Exception&) {
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<fs::path> condarc_entry_dir(const fs::path& home, const std::optional<std::string>& entry) {
    if (!entry || blank(*entry) || has_nul(*entry)) return std::nullopt;
    const std::string& text = *entry;
    if (text == "~") return home;
    if (text.starts_with("~/")) {
        // "~//envs" is the home's envs, as conda expands it, not "/envs".
        std::string_view rest = std::string_view(text).substr(2);
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        return home / rest;
    }
    if (text.front() == '/') return fs::path(text);
    return home / text;
}

std::vector<fs::path> condarc_envs_dirs(const Dir& home) {
    for (const char* candidate : {".condarc", ".conda/.condarc"}) {
        auto text = home.read_file(candidate, Links::Follow, utils::kHomeFileCap);
        if (!text.ok()) continue;
        auto entries = parse_condarc_envs_dirs(text.value());
        if (!entries) continue;
        std::vector<fs::path> dirs;
        for (const auto& entry : *entries) {
            auto dir = condarc_entry_dir(home.path(), entry);
            if (!dir) continue;
            struct stat st {};
            if (::lstat(dir->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) continue;
            dirs.push_back(std::move(*dir));
        }
        return dirs;
    }
    return {};
}

// --- Poetry

std::optional<PoetryConfig> parse_poetry_config(std::string_view text) {
    if (!utils::is_valid_utf8(text)) return std::nullopt;
    try {
        const toml::table doc = toml::parse(text);
        PoetryConfig config;
        if (const toml::node* cache_dir = doc.get("cache-dir")) {
            const auto* s = cache_dir->as_string();
            if (s == nullptr) return std::nullopt;
            config.cache_dir = s->get();
        }
        if (const toml::node* venvs = doc.get("virtualenvs")) {
            const toml::table* table = venvs->as_table();
            if (table == nullptr) return std::nullopt;
            if (const toml::node* path = table->get("path")) {
                const auto* s = path->as_string();
                if (s == nullptr) return std::nullopt;
                config.virtualenvs_path = s->get();
            }
        }
        return config;
    } catch (const toml::parse_error&) {
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<fs::path> poetry_virtualenvs_dir(const fs::path& home, const PoetryConfig& config) {
    const std::string cache_dir =
        config.cache_dir ? *config.cache_dir : utils::path_text(home / ".cache" / "pypoetry");
    std::string dir = "{cache-dir}/virtualenvs";
    if (config.virtualenvs_path) {
        std::string_view trimmed = utils::trim_unicode(*config.virtualenvs_path);
        if (!trimmed.empty()) dir = std::string(trimmed);
    }
    static constexpr std::string_view kPlaceholder = "{cache-dir}";
    for (std::size_t at = dir.find(kPlaceholder); at != std::string::npos;
         at = dir.find(kPlaceholder, at + cache_dir.size())) {
        dir.replace(at, kPlaceholder.size(), cache_dir);
    }
    if (has_nul(dir)) return std::nullopt;
    fs::path path(dir);
    if (path.is_absolute()) return path;
    return home / path;
}

std::optional<fs::path> poetry_configured_dir(const Dir& home) {
    // The folders on the way may be links; the file itself may not.
    auto folder = home.open_dir(".config/pypoetry", Links::Follow);
    if (!folder.ok()) return std::nullopt;
    auto text = folder->read_file("config.toml", Links::NoFollow);
    if (!text.ok()) return std::nullopt;
    auto config = parse_poetry_config(text.value());
    if (!config) return std::nullopt;
    return poetry_virtualenvs_dir(home.path(), *config);
}

// --- The search

namespace {

// The children of the start folder `rel` below the home (links on its way
// followed), with the fixed steps.
void children_of(const Dir& home, std::string_view rel, std::span<const std::string> fixed, const SiteSink& sink) {
    auto start = home.open_dir(rel, Links::Follow);
    if (start.ok()) enumerate_python_site_packages(start.value(), fixed, sink);
}

// append_site_packages_from_lib of `lib` in the folder `base` below the
// home: `base` is reached through links, `lib` must be a directory itself.
void lib_of(const Dir& home, std::string_view base, const SiteSink& sink) {
    auto folder = home.open_dir(base, Links::Follow);
    if (!folder.ok()) return;
    auto lib = folder->open_dir("lib", Links::NoFollow);
    if (lib.ok()) append_site_packages_from_lib(lib.value(), sink);
}

}  // namespace

void collect_unix_site_packages(const Dir& home, const SiteSink& sink) {
    static const std::vector<std::string> kNoSteps;
    static const std::vector<std::string> kRyeSteps = {"install"};

    // pyenv: its interpreters, then, in a second pass over the same
    // folder, the environments in each version's "envs".
    if (auto versions = home.open_dir(".pyenv/versions", Links::Follow); versions.ok()) {
        enumerate_python_site_packages(versions.value(), kNoSteps, sink);
        for (const std::string& name : child_dirs(versions.value(), kPyenvVersionsTag)) {
            auto version = versions->open_dir(name, Links::NoFollow);
            if (!version.ok()) continue;
            auto envs = version->open_dir("envs", Links::Follow);
            if (envs.ok()) enumerate_python_site_packages(envs.value(), kNoSteps, sink);
        }
    }
    children_of(home, ".asdf/installs/python", kNoSteps, sink);
    children_of(home, ".rye/py", kRyeSteps, sink);
    children_of(home, ".local/share/uv/python", kNoSteps, sink);
    children_of(home, ".local/share/uv/tools", kNoSteps, sink);
    children_of(home, ".local/pipx/venvs", kNoSteps, sink);
    lib_of(home, ".local", sink);
    for (const char* conda : {"miniconda3", "anaconda3", "mambaforge", "miniforge3"}) {
        lib_of(home, conda, sink);
        children_of(home, std::string(conda) + "/envs", kNoSteps, sink);
    }
    for (const fs::path& dir : condarc_envs_dirs(home)) {
        auto envs = Dir::open(dir, Links::NoFollow);
        if (envs.ok()) enumerate_python_site_packages(envs.value(), kNoSteps, sink);
    }
    children_of(home, ".cache/pypoetry/virtualenvs", kNoSteps, sink);
    if (auto configured = poetry_configured_dir(home)) {
        auto venvs = Dir::open(*configured, Links::Follow);
        if (venvs.ok()) enumerate_python_site_packages(venvs.value(), kNoSteps, sink);
    }
}

std::vector<fs::path> collect_unix_site_packages(const Dir& home) {
    std::vector<fs::path> paths;
    collect_unix_site_packages(home, [&](const Dir& site) { paths.push_back(site.path()); });
    return paths;
}

Result<std::vector<Component>> PypiUserScopedCollector::collect() const {
    log::Span span(log::Level::Info, kTarget, "collect",
                   {log::field("collector", "pypi_user_scoped"), log::display("home", utils::path_text(home_.path))});
    std::vector<Component> out;
    auto home = home_.open();
    if (!home.ok()) return out;
    // Each folder is scanned as it is found and closed before the search
    // goes on, so that a home with many environments never holds more than
    // a few descriptors.
    collect_unix_site_packages(home.value(),
                               [&](const Dir& site) { append(out, cached_site_packages_scan(context_.cache, site)); });
    return out;
}

// ---------------------------------------------------------------------------
// Project environments

bool is_virtual_environment(const Dir& dir) { return dir.type_at("pyvenv.cfg") == EntryType::Regular; }

std::vector<Component> collect_venv_packages(const Dir& env, const cache::SharedCache& cache) {
    std::vector<Component> out;
    auto scan = [&](const Dir& site) { append(out, cached_site_packages_scan(cache, site)); };
    if (auto lib = env.open_dir("lib", Links::NoFollow); lib.ok()) {
        // Names are taken as they come (the listing logs nothing here).
        std::vector<std::string> versions;
        lib->list([&](const Entry& entry) {
            if (entry.type == EntryType::Directory && entry.name.starts_with("python"))
                versions.emplace_back(entry.name);
        });
        for (const std::string& name : versions) {
            auto site = lib->open_dir(name + "/site-packages", Links::NoFollow);
            if (site.ok()) scan(site.value());
        }
    }
    if (auto site = env.open_dir("Lib/site-packages", Links::NoFollow); site.ok()) scan(site.value());
    return out;
}

std::optional<std::vector<Component>> PypiProjectCollector::visit(const Dir& dir, const cache::SharedCache& cache) {
    if (!is_virtual_environment(dir)) return std::nullopt;
    return collect_venv_packages(dir, cache);
}

Result<std::vector<Component>> PypiProjectCollector::collect() const {
    log::Span span(log::Level::Info, kTarget, "collect",
                   {log::field("collector", "pypi_project"), log::display("home", utils::path_text(home_.path))});
    auto home = home_.open();
    if (!home.ok()) return std::vector<Component>{};
    // The environments come in the walk's order, which changes from run to
    // run; each one's components are merged as soon as a walk thread has
    // them, and the result is that of the environments in the order of
    // their paths, so that a repeated run gives the same list (and the
    // probe's merge keeps the same first component).
    class Environments final : public utils::DirectoryVisitor {
    public:
        explicit Environments(cache::SharedCache cache) : cache_(std::move(cache)) {}
        bool offer(const Dir& dir) override {
            // What visit throws, the walk catches: the folder counts as
            // taken, with nothing found, rather than walked into.
            auto found = visit(dir, cache_);
            if (!found) return false;
            if (!found->empty()) merged_.add(dir.path().native(), std::move(*found));
            return true;
        }
        // An environment holds its lib (or Lib) folder: a folder without
        // subdirectories gives nothing.
        bool may_accept_leaf() const override { return false; }
        std::vector<Component> take() { return merged_.take(); }

    private:
        cache::SharedCache cache_;
        OrderedMerge merged_;
    } environments(context_.cache);
    const ProjectWalk& walk = context_.project_walk;
    utils::walk_directories(home.value(), walk.budget, walk.depth_limit, walk.parallelism, environments);
    return environments.take();
}

}  // namespace nimbrel_endpoint_cli::collectors::pypi
