// The collectors' toolkit: the machine's context, directory listings, files
// read without following links, and the tools collectors run.
#include "collectors/support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <sstream>
#include <system_error>
#include <utility>

#include "log.hpp"
#include "paths/paths.hpp"
#include "utils/bundled.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/utf8.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

namespace nimbrel_endpoint_cli::collectors {

namespace fs = std::filesystem;

Context Context::system(cache::SharedCache cache) {
    const nimbrel_endpoint_paths::Env process = nimbrel_endpoint_paths::Env::process();
    Context context;
    context.env = process.var;
    context.path = process.var("PATH");
    context.is_root = process.is_root();
    context.user_home = nimbrel_endpoint_paths::home_dir(process);
    std::error_code ec;
    if (fs::path cwd = fs::current_path(ec); !ec) context.working_dir = std::move(cwd);
    context.osquery = [program_dir = utils::bundled::program_dir(), path = context.path] {
        return osquery::OsqueryClient::create_with(program_dir, path);
    };
    context.user_database = [] { return nimbrel_endpoint_users::enumerate_real_users_from_database(); };
    if (cache) context.cache = std::move(cache);
    return context;
}

bool is_real_dir(const fs::path& p) {
    // lstat describes a link itself and not its target, which is why a link to a directory fails
    // S_ISDIR; a path that cannot be examined gives false too.
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------------------
// Directory listings and files

namespace {

DirEntry::Type entry_type(utils::EntryType t) {
    switch (t) {
        case utils::EntryType::Directory: return DirEntry::Type::Directory;
        case utils::EntryType::Symlink: return DirEntry::Type::Symlink;
        case utils::EntryType::Regular:
        case utils::EntryType::Other: return DirEntry::Type::Other;
        case utils::EntryType::Unknown: break;
    }
    return DirEntry::Type::Unknown;
}

}  // namespace

bool iter_entries(const utils::Dir& dir, std::string_view context, const std::function<void(const utils::Entry&)>& fn) {
    const utils::ListOutcome listed = dir.list(fn);
    if (!listed.opened) return false;
    // The listing did open, so the entries already handed to fn stand and the result is still
    // true.
    if (listed.error != 0) {
        NLOG_DEBUG(kEntryEventTarget, "read_dir entry failed; skipping",
                   log::display("error", utils::os_error_text(listed.error)), log::field("context", context));
    }
    return true;
}

bool iter_entries(const fs::path& dir, std::string_view context, const std::function<void(const DirEntry&)>& fn) {
    auto opened = utils::Dir::open(dir, utils::Links::Follow);
    if (!opened.ok()) return false;
    // One DirEntry is refilled for each entry, so fn must copy what it wants to keep after it
    // returns.
    DirEntry entry;
    return iter_entries(opened.value(), context, [&](const utils::Entry& e) {
        entry.name.assign(e.name);
        entry.path = dir / entry.name;
        entry.type = entry_type(e.type);
        fn(entry);
    });
}

Result<std::string> read_manifest_no_follow(const fs::path& path) {
    auto r = utils::read_regular_file(path, /*follow_links=*/false, utils::kHomeFileCap);
    if (!r.ok()) return Error(r.error().message);
    return std::move(r).value();
}

Result<std::string> read_manifest_no_follow(const utils::Dir& dir, std::string_view rel, std::uint64_t cap) {
    auto r = dir.read_file(rel, utils::Links::NoFollow, cap);
    if (!r.ok()) return Error(r.error().message);
    return std::move(r).value();
}

bool absent_at(const utils::Dir& dir, const char* rel) {
    struct stat st {};
    return ::fstatat(dir.fd(), rel, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

std::vector<std::string> entry_names(const utils::Dir& dir) {
    std::vector<std::string> names;
    dir.list([&](const utils::Entry& e) { names.emplace_back(e.name); });
    return names;
}

std::string join_rel(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    std::string out;
    out.reserve(a.size() + 1 + b.size());
    out.append(a);
    out += '/';
    out.append(b);
    return out;
}

std::optional<std::vector<std::optional<std::string>>> read_text_members(std::string_view text,
                                                                          std::span<const std::string_view> keys,
                                                                          Bom bom) {
    namespace json = utils::json;
    json::MemberOptions options;
    options.allow_bom = bom == Bom::Accepted;
    // Text or null takes one value per member; anything larger is refused anyway.
    options.max_values = 16;
    auto doc = json::read_top_members(text, keys, options);
    if (!doc.ok() || !doc->is_object) return std::nullopt;
    std::vector<std::optional<std::string>> out(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (doc->members[i] && !json::take_optional(out[i], doc->members[i]->value).ok()) return std::nullopt;
    }
    return out;
}

void enumerate_version_dirs(const fs::path& dir, const std::vector<std::string>& suffix, std::string_view context,
                            std::vector<fs::path>& result) {
    auto opened = utils::Dir::open(dir, utils::Links::Follow);
    if (!opened.ok()) return;
    std::vector<utils::Dir> found;
    enumerate_version_dirs(opened.value(), suffix, context, found);
    for (const utils::Dir& d : found) result.push_back(d.path());
}

void enumerate_version_dirs(const utils::Dir& dir, const std::vector<std::string>& suffix, std::string_view context,
                            std::vector<utils::Dir>& result) {
    for_each_version_dir(dir, suffix, context, [&](utils::Dir found) { result.push_back(std::move(found)); });
}

void for_each_version_dir(const utils::Dir& dir, std::span<const std::string> suffix, std::string_view context,
                          const std::function<void(utils::Dir)>& fn) {
    std::vector<std::string> names;
    iter_entries(dir, context, [&](const utils::Entry& entry) {
        if (entry.type == utils::EntryType::Directory) names.emplace_back(entry.name);
    });
    std::vector<std::string> steps;
    for (const std::string& name : names) {
        steps.clear();
        steps.push_back(name);
        steps.insert(steps.end(), suffix.begin(), suffix.end());
        auto found = dir.open_dir(std::span<const std::string>(steps));  // no link on any step
        if (found.ok()) fn(std::move(found).value());
    }
}

// ---------------------------------------------------------------------------
// osquery

Result<osquery::Rows, osquery::OsqueryError> query_osquery(const Context& context, std::string_view sql) {
    if (!context.osquery) return osquery::OsqueryError::not_found();
    auto client = context.osquery();
    if (!client.ok()) return client.error();
    return client.value().query_with_timeout(sql, context.limits.osquery);
}

std::optional<osquery::Rows> osquery_rows(const Context& context, std::string_view sql) {
    auto rows = query_osquery(context, sql);
    if (!rows.ok() || rows.value().empty()) return std::nullopt;
    return std::move(rows).value();
}

// ---------------------------------------------------------------------------
// YAML

std::optional<std::string> yaml_scalar_text(const std::string& tag, const std::string& value) {
    const bool plain = tag.empty() || tag == "?";
    if (plain && (value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL"))
        return std::nullopt;
    if (tag == "tag:yaml.org,2002:null") return std::nullopt;
    return value;
}

namespace {

// Stops the parser where a second document starts.
struct SecondDocument {};

class StopAtDocument final : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark&) override { throw SecondDocument{}; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

}  // namespace

YamlDocuments read_first_yaml_document(std::string_view text, YAML::EventHandler& first) {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(first)) return YamlDocuments::None;
    StopAtDocument rest;
    try {
        if (parser.HandleNextDocument(rest)) return YamlDocuments::More;
    } catch (const SecondDocument&) {
        return YamlDocuments::More;
    }
    return YamlDocuments::One;
}

// ---------------------------------------------------------------------------
// Tools

std::optional<fs::path> find_tool(const Context& context, const std::string& name) {
    if (!context.path) return std::nullopt;
    return utils::find_in_path(name, *context.path);
}

Result<utils::ProcessOutput, utils::ProcessError> run_tool_checked(const fs::path& program,
                                                                  std::vector<std::string> args,
                                                                  std::chrono::nanoseconds limit) {
    utils::Command command(program);
    command.args = std::move(args);
    command.current_dir("/");
    return utils::run_with_timeout(std::move(command), limit);
}

std::optional<utils::ProcessOutput> run_tool(const fs::path& program, std::vector<std::string> args,
                                             std::chrono::nanoseconds limit) {
    auto result = run_tool_checked(program, std::move(args), limit);
    if (!result.ok()) return std::nullopt;
    return std::move(result).value();
}

std::optional<std::string> tool_output_text(const Context& context, const std::string& name,
                                            std::vector<std::string> args, std::chrono::nanoseconds limit) {
    auto program = find_tool(context, name);
    if (!program) return std::nullopt;
    auto out = run_tool(*program, std::move(args), limit);
    // run_tool also returns the output of a program that failed, so the status has to be checked
    // here.
    if (!out || !out->status.success()) return std::nullopt;
    // Trimming removes the line end that tools print after a path, which would otherwise become
    // part of the directory name built from this text.
    std::string text(utils::trim_unicode(utils::utf8_lossy(out->stdout_bytes)));
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace nimbrel_endpoint_cli::collectors
