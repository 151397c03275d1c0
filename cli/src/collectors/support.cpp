// The collectors' toolkit: the machine's context, directory listings, files
// read without following links, and the tools collectors run.
#include "collectors/support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "log.hpp"
#include "paths/paths.hpp"
#include "utils/bundled.hpp"
#include "utils/fs.hpp"
#include "utils/utf8.hpp"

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
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------------------
// Directory listings and files

namespace {

struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
};

}  // namespace

bool iter_entries(const fs::path& dir, std::string_view context, const std::function<void(const DirEntry&)>& fn) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    DirCloser closer{d};
    const int dfd = ::dirfd(d);
    DirEntry entry;
    for (;;) {
        errno = 0;
        struct dirent* raw = ::readdir(d);
        if (raw == nullptr) {
            if (errno != 0) {
                NLOG_DEBUG(kEntryEventTarget, "read_dir entry failed; skipping",
                           log::display("error", utils::os_error_text(errno)), log::field("context", context));
            }
            break;
        }
        const char* name = raw->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        entry.name.assign(name);
        entry.path = dir / entry.name;
        switch (raw->d_type) {
            case DT_DIR: entry.type = DirEntry::Type::Directory; break;
            case DT_LNK: entry.type = DirEntry::Type::Symlink; break;
            case DT_UNKNOWN: {
                struct stat st {};
                if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) entry.type = DirEntry::Type::Unknown;
                else if (S_ISDIR(st.st_mode)) entry.type = DirEntry::Type::Directory;
                else if (S_ISLNK(st.st_mode)) entry.type = DirEntry::Type::Symlink;
                else entry.type = DirEntry::Type::Other;
                break;
            }
            default: entry.type = DirEntry::Type::Other; break;
        }
        fn(entry);
    }
    return true;
}

Result<std::string> read_manifest_no_follow(const fs::path& path) {
    auto r = utils::read_regular_file(path, /*follow_links=*/false);
    if (!r.ok()) return Error(r.error().message);
    return std::move(r).value();
}

void enumerate_version_dirs(const fs::path& dir, const std::vector<std::string>& suffix, std::string_view context,
                            std::vector<fs::path>& result) {
    iter_entries(dir, context, [&](const DirEntry& entry) {
        if (entry.type != DirEntry::Type::Directory) return;
        fs::path p = entry.path;
        for (const std::string& step : suffix) {
            p /= step;
            if (!is_real_dir(p)) return;
        }
        result.push_back(std::move(p));
    });
}

// ---------------------------------------------------------------------------
// Tools

std::optional<fs::path> find_tool(const Context& context, const std::string& name) {
    if (!context.path) return std::nullopt;
    return utils::find_in_path(name, *context.path);
}

std::optional<utils::ProcessOutput> run_tool(const fs::path& program, std::vector<std::string> args,
                                             std::chrono::nanoseconds limit) {
    utils::Command command(program);
    command.args = std::move(args);
    command.current_dir("/");
    auto result = utils::run_with_timeout(std::move(command), limit);
    if (!result.ok()) return std::nullopt;
    return std::move(result).value();
}

std::optional<std::string> tool_output_text(const Context& context, const std::string& name,
                                            std::vector<std::string> args, std::chrono::nanoseconds limit) {
    auto program = find_tool(context, name);
    if (!program) return std::nullopt;
    auto out = run_tool(*program, std::move(args), limit);
    if (!out || !out->status.success()) return std::nullopt;
    std::string text(utils::trim_unicode(utils::utf8_lossy(out->stdout_bytes)));
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace nimbrel_endpoint_cli::collectors
