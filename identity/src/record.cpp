// The identity store and the system seed.
#include "identity/src/record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/src/log.hpp"
#include "cli/src/utils/fs.hpp"
#include "cli/src/utils/json.hpp"
#include "cli/src/utils/utf8.hpp"
#include "identity/src/host.hpp"
#include "cli/src/utils/sha256.hpp"

namespace nimbrel_endpoint_identity::record {

namespace fs = std::filesystem;
namespace json = nimbrel_endpoint_cli::utils::json;
namespace utils = nimbrel_endpoint_cli::utils;
namespace log = nimbrel_endpoint_cli::log;
namespace paths = nimbrel_endpoint_paths;
using nimbrel_endpoint_cli::Error;
using nimbrel_endpoint_cli::Result;
using nimbrel_endpoint_cli::Status;

namespace {

// An entry's position is the numeric value of its DeveloperAliasType, since to_string indexes by
// the enum and alias_type_from_string casts the index back: index 1 is "git_user" both ways.
// Reordering the texts without the enum would relabel the aliases of stored records.
constexpr std::array<std::string_view, 5> kAliasTypeTexts = {"email", "git_user", "workstation_username", "ssh_key",
                                                             "gpg_key"};
// The order carries meaning: parse_record passes a key's index to the switch in parse_record_field
// and names 1, 2 and 3 as the required ones. A new key belongs at the end, with a case of its own
// there.
const std::vector<std::string_view> kRecordKeys = {"version", "developer_id", "developer_name", "aliases",
                                                   "previous_developer_id"};
// The seed is one id and a newline; a bound keeps a planted huge file harmless.
constexpr std::uint64_t kMaxSeedBytes = 1024 * 1024;

std::string errno_text(int err) { return utils::os_error_text(err); }

// Lists the accepted keys from kRecordKeys, so the message follows the table: for a key "x" it
// begins "unknown field `x`, expected one of `version`, `developer_id`" and ends with the
// position.
Error unknown_field(std::string_view name, json::Position p) {
    std::string msg = "unknown field `" + std::string(name) + "`, expected one of ";
    for (std::size_t i = 0; i < kRecordKeys.size(); ++i) {
        if (i > 0) msg += ", ";
        msg += "`" + std::string(kRecordKeys[i]) + "`";
    }
    return Error(msg + json::at(p));
}

// Accepts 0 to 4294967295. 4294967296 is still a Uint but is refused as a bad value, as is any
// Int; every other kind is refused as a bad type.
Result<std::uint32_t> read_u32(const json::Value& v) {
    if (v.kind() == json::Value::Kind::Uint) {
        if (v.as_uint() > std::numeric_limits<std::uint32_t>::max()) return json::invalid_value(v, "u32");
        return static_cast<std::uint32_t>(v.as_uint());
    }
    if (v.kind() == json::Value::Kind::Int) return json::invalid_value(v, "u32");
    return json::invalid_type(v, "u32");
}

// Both keys are required. The first error ends the parse, and parse_record_field hands it on, so
// one bad alias makes the whole record unreadable.
Result<DeveloperAlias> parse_alias(const json::Value& v) {
    if (!v.is_object()) return json::invalid_type(v, "struct DeveloperAlias");
    static const std::vector<std::string_view> keys = {"type", "value"};
    DeveloperAlias alias;
    std::vector<bool> seen;
    Status st = json::visit_fields(v, keys, seen, [&](std::size_t i, const json::Value& f) -> Status {
        // The index is the key's position in the list above: 0 is "type", and what remains is
        // "value".
        if (i == 0) {
            if (!f.is_string()) return json::invalid_type(f, "enum DeveloperAliasType");
            std::optional<DeveloperAliasType> t = alias_type_from_string(f.as_string());
            // An alias type outside the table is an error, not a skipped entry, so adding a type
            // makes records that use it unreadable to builds without it.
            if (!t) {
                return json::unknown_variant(f.as_string(), {kAliasTypeTexts.begin(), kAliasTypeTexts.end()},
                                             f.end());
            }
            alias.type = *t;
            return {};
        }
        auto s = json::read_string(f);
        if (!s) return s.error();
        alias.value = std::move(s.value());
        return {};
    });
    if (!st) return st.error();
    // Runs after all fields are visited, because an object may give its keys in any order. With
    // both absent, "type" is the one reported.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!seen[i]) return json::missing_field(keys[i], v.end());
    }
    return alias;
}

// Fills the one member of the record that belongs to the key at this index of kRecordKeys. The
// caller has already refused unknown and repeated keys, so default can only mean index 4,
// previous_developer_id.
Status parse_record_field(std::size_t index, const json::Value& v, IdentityRecord& r) {
    switch (index) {
        case 0: {
            auto n = read_u32(v);
            if (!n) return n.error();
            r.version = *n;
            return {};
        }
        case 1:
        // The two names share a case because both are required plain strings; only the target
        // member differs. Whether the id has the right form is checked later, in load.
        case 2: {
            auto s = json::read_string(v);
            if (!s) return s.error();
            (index == 1 ? r.developer_id : r.developer_name) = std::move(s.value());
            return {};
        }
        case 3: {
            if (!v.is_array()) return json::invalid_type(v, "a sequence");
            r.aliases.clear();
            for (const json::Value& item : v.items()) {
                auto a = parse_alias(item);
                if (!a) return a.error();
                r.aliases.push_back(std::move(a.value()));
            }
            return {};
        }
        default: {
            auto s = json::read_optional_string(v);
            if (!s) return s.error();
            r.previous_developer_id = std::move(s.value());
            return {};
        }
    }
}

// Keeps the errno beside its text, which is what lets permission_denied recognise the failure
// through os_errno.
Error io_error(int err) { return Error::os(errno_text(err), err); }

}  // namespace

// Unchecked index: a value added to the enum needs its text in the table, or this reads past the
// end.
std::string_view to_string(DeveloperAliasType type) { return kAliasTypeTexts[static_cast<std::size_t>(type)]; }

// The match is exact and case-sensitive, so "Email" gives nothing.
std::optional<DeveloperAliasType> alias_type_from_string(std::string_view text) {
    for (std::size_t i = 0; i < kAliasTypeTexts.size(); ++i) {
        if (kAliasTypeTexts[i] == text) return static_cast<DeveloperAliasType>(i);
    }
    return std::nullopt;
}

// The two-argument form is the one nlohmann's library finds by argument lookup when it converts an
// alias; the one-argument form below wraps it for direct calls.
void to_json(nlohmann::ordered_json& j, const DeveloperAlias& alias) {
    j = nlohmann::ordered_json::object();
    j["type"] = std::string(to_string(alias.type));
    j["value"] = alias.value;
}

nlohmann::ordered_json to_json(const DeveloperAlias& alias) {
    nlohmann::ordered_json j;
    to_json(j, alias);
    return j;
}

std::string record_to_json(const IdentityRecord& record) {
    // An ordered object writes keys in the order they are assigned, so equal records give
    // identical text.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["version"] = record.version;
    j["developer_id"] = record.developer_id;
    j["developer_name"] = record.developer_name;
    nlohmann::ordered_json aliases = nlohmann::ordered_json::array();
    for (const DeveloperAlias& a : record.aliases) aliases.push_back(to_json(a));
    j["aliases"] = std::move(aliases);
    // Left out altogether when there is none, rather than written as null; parse_record does not
    // require the key.
    if (record.previous_developer_id) j["previous_developer_id"] = *record.previous_developer_id;
    return json::dump_compact(j);
}

// Strict reader: unknown keys, repeated keys and wrong types are all errors. It does not judge the
// version number or the form of the id; load does that afterwards.
Result<IdentityRecord> parse_record(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return parsed.error();
    const json::Value& v = parsed.value();
    if (!v.is_object()) return json::invalid_type(v, "struct IdentityRecord");
    IdentityRecord r;
    std::vector<bool> seen(kRecordKeys.size(), false);
    for (const json::Member& m : v.members()) {
        auto it = std::find(kRecordKeys.begin(), kRecordKeys.end(), m.key);
        if (it == kRecordKeys.end()) return unknown_field(m.key, m.key_end);
        const std::size_t index = static_cast<std::size_t>(it - kRecordKeys.begin());
        // Checked before the value is parsed, so a second "aliases" is refused instead of
        // replacing the first.
        if (seen[index]) return json::duplicate_field(m.key, m.key_end);
        seen[index] = true;
        Status st = parse_record_field(index, m.value, r);
        if (!st) return st.error();
    }
    // The indexes stand for developer_id, developer_name and aliases. Without a "version" key the
    // record keeps the default from its type, and a missing previous_developer_id stays absent.
    for (std::size_t i : {1u, 2u, 3u}) {
        if (!seen[i]) return json::missing_field(kRecordKeys[i], v.end());
    }
    return r;
}

// Exactly 64 digits, the length of a SHA-256 digest in hexadecimal. Upper-case digits are refused,
// so an id has a single spelling and can be compared as text.
bool is_valid_developer_id(std::string_view id) {
    return id.size() == 64 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Sorts a store into absent, corrupt or loaded. Absent means only that no file was found; a file
// that exists but cannot be examined, read or understood is corrupt and carries the reason.
LoadOutcome load(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        // stat follows symbolic links, so a link whose target is gone also counts as absent.
        if (err == ENOENT) return LoadOutcome::absent();
        return LoadOutcome::corrupt("stat failed: " + errno_text(err));
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxStoreBytes)
        return LoadOutcome::corrupt(fmt::format("file too large: {} bytes", static_cast<std::uint64_t>(st.st_size)));
    if (S_ISDIR(st.st_mode)) return LoadOutcome::corrupt("read failed: " + errno_text(EISDIR));

    // The bound is passed again because the file can grow between the stat and this read. It can
    // also vanish in between, hence the second test for absence below.
    auto read = utils::read_regular_file(path, true, kMaxStoreBytes);
    if (!read.ok()) {
        if (read.error().kind == utils::ReadError::Kind::NotFound) return LoadOutcome::absent();
        return LoadOutcome::corrupt("read failed: " + read.error().message);
    }
    if (!utils::is_valid_utf8(*read))
        return LoadOutcome::corrupt("read failed: stream did not contain valid UTF-8");

    auto record = parse_record(*read);
    if (!record) return LoadOutcome::corrupt("parse failed: " + record.error().chain());
    // Only newer versions are refused; a lower number, 0 included, goes on to the id check.
    if (record->version > kRecordVersion) {
        return LoadOutcome::corrupt(fmt::format("unsupported record version {} (this binary supports up to {})",
                                                record->version, kRecordVersion));
    }
    if (!is_valid_developer_id(record->developer_id)) {
        return LoadOutcome::corrupt("developer_id is not 64-char lowercase hex: " +
                                    log::debug_quote(record->developer_id));
    }
    return LoadOutcome::loaded(std::move(record.value()));
}

bool permission_denied(const Error& error) {
    const std::optional<int> err = error.os_errno();
    // An error without an errno gives an empty optional, which equals neither code, so the answer
    // is false.
    return err == EACCES || err == EPERM;
}

Status save(const IdentityRecord& record, const fs::path& path) {
    fs::path dir = path.parent_path();
    // A bare file name has an empty parent, and create_directories needs a real path; "." stands
    // for the same directory.
    if (dir.empty()) dir = ".";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return io_error(ec.value());
    // Mode 0600 keeps the names and aliases in the record readable by the owner alone.
    Status written = utils::atomic_write(path, record_to_json(record), 0600, /*sync_dir=*/true);
    if (written.ok()) return written;
    // Rebuilt from the errno, so a failed write and a failed directory creation give errors of the
    // same form.
    if (std::optional<int> err = written.error().os_errno()) return io_error(*err);
    return written;
}

// Appends the milliseconds since the epoch to the whole file name: at 5 seconds past it, the
// suffix is ".corrupt-5000". A clock set before 1970 gives 0 rather than a minus sign.
fs::path archive_path_for(const fs::path& path, std::chrono::system_clock::time_point now) {
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    if (ms < 0) ms = 0;
    return fs::path(path.string() + ".corrupt-" + std::to_string(ms));
}

Result<fs::path> archive_corrupt_store(const fs::path& path, std::chrono::system_clock::time_point now) {
    fs::path target = archive_path_for(path, now);
    // The target is in the same directory, so nothing is copied and the damaged bytes survive for
    // inspection. Afterwards load finds the original path absent.
    if (::rename(path.c_str(), target.c_str()) != 0) return Error(errno_text(errno));
    return target;
}

Result<fs::path> archive_corrupt_store(const fs::path& path) {
    return archive_corrupt_store(path, std::chrono::system_clock::now());
}

// Root gets the system store, others the one in their data directory. If that directory cannot be
// resolved, the system path is returned after a warning, so callers get a path in every case.
fs::path default_store_path(const paths::Env& env) {
    if (env.is_root()) return paths::system_identity_dir() / kStoreFileName;
    if (std::optional<fs::path> data = paths::user_data_dir(env)) {
        return paths::Paths{*data, true}.identity_dir() / kStoreFileName;
    }
    NLOG_WARN(kTarget,
              "could not resolve user data dir (HOME / LOCALAPPDATA missing); identity persistence will be "
              "disabled for this run");
    return paths::system_identity_dir() / kStoreFileName;
}

fs::path default_store_path() { return default_store_path(paths::Env::process()); }

fs::path user_store_path_for_home(const fs::path& home) {
    return paths::user_data_dir_for_home(home) / "identity" / kStoreFileName;
}

std::optional<std::string> read_developer_id(const fs::path& store_path) {
    LoadOutcome outcome = load(store_path);
    // Absent and corrupt stores look the same to the caller, and the reason for a corrupt one is
    // dropped here.
    if (outcome.kind != LoadOutcome::Loaded) return std::nullopt;
    return std::move(outcome.record.developer_id);
}

// Returns the first valid id in path order. The list is taken by value because it is sorted here.
std::optional<std::string> read_user_developer_id(std::vector<UserHome> homes) {
    // Sorting makes the choice independent of the order the homes were listed in: if /home/a and
    // /home/b both hold an id, the one from /home/a wins on every run.
    std::stable_sort(homes.begin(), homes.end(), [](const UserHome& a, const UserHome& b) { return a.path < b.path; });
    for (const UserHome& home : homes) {
        const fs::path store = user_store_path_for_home(home.path);
        std::optional<std::string> id;
        {
            // The guard lives only for this inner block, so the owner's identity covers the read
            // and ends before the log call and the next home. Widening the block would run those
            // as the user too.
            const utils::AsOwner as_owner(home.owner);
            if (!as_owner.ok()) {
                NLOG_WARN(kTarget, "cannot read the user store as its owner; skipped",
                          log::display("path", store.string()), log::display("error", as_owner.error()));
                continue;
            }
            id = read_developer_id(store);
        }
        if (id) {
            NLOG_DEBUG(kTarget, "cross-seeding system store from existing user store",
                       log::display("path", store.string()), log::display("id", *id));
            return id;
        }
    }
    return std::nullopt;
}

fs::path system_seed_path() { return paths::system_identity_dir() / kSeedFileName; }

fs::path wsl_seed_path() { return paths::system_identity_dir_under("/mnt/c/ProgramData") / kSeedFileName; }

// An unreadable or non-UTF-8 seed gives nothing silently; only readable text that is not an id is
// worth a warning.
std::optional<std::string> read_system_seed(const fs::path& seed_path) {
    auto read = utils::read_regular_file(seed_path, true, kMaxSeedBytes);
    if (!read.ok() || !utils::is_valid_utf8(*read)) return std::nullopt;
    // Removes the newline that write_system_seed puts after the id; with it the text would be 65
    // characters and fail the check.
    std::string_view id = utils::trim_unicode(*read);
    if (is_valid_developer_id(id)) return std::string(id);
    NLOG_WARN(kTarget, "system seed file contains an invalid developer_id; skipping cross-seed",
              log::display("path", seed_path.string()));
    return std::nullopt;
}

std::optional<std::string> read_system_seed_with_wsl_fallback(const fs::path& seed_path, bool in_wsl,
                                                              const fs::path& wsl_seed) {
    // A valid primary seed wins. One that is present but malformed counts as unavailable too, so
    // inside WSL the other seed is still tried.
    if (std::optional<std::string> id = read_system_seed(seed_path)) return id;
    if (!in_wsl) return std::nullopt;
    NLOG_DEBUG(kTarget,
               "primary system seed unavailable and process is running inside WSL; consulting Windows daemon's "
               "seed via drvfs",
               log::display("primary", seed_path.string()), log::display("wsl_seed_path", wsl_seed.string()));
    return read_system_seed(wsl_seed);
}

std::optional<std::string> read_system_seed_with_wsl_fallback(const fs::path& seed_path) {
    return read_system_seed_with_wsl_fallback(seed_path, host::is_wsl(), wsl_seed_path());
}

// Best effort: it returns nothing, and each failure is only logged. A directory that cannot be
// opened up does not stop the write, but a missing directory or a failed write ends the call.
void write_system_seed(const std::string& id, const fs::path& seed_path, const fs::path& system_root) {
    fs::path dir = seed_path.parent_path();
    const bool real_parent = !dir.empty();
    if (!real_parent) dir = ".";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        NLOG_WARN(kTarget, "failed to create parent dir for system seed file; user-extension cross-seed will not be available",
                  log::display("path", seed_path.string()), log::display("error", errno_text(ec.value())));
        return;
    }
    // Skipped for a bare file name, so the permissions of the current directory are left alone.
    if (real_parent) {
        for (const fs::path& p : paths::world_traversable_chain(system_root, dir)) {
            if (std::error_code e = paths::make_world_traversable(p)) {
                NLOG_WARN(kTarget,
                          "failed to make directory world-traversable; unprivileged extension may be unable to "
                          "traverse it",
                          log::display("path", p.string()), log::display("error", errno_text(e.value())));
            }
        }
    }
    int fd = ::open(seed_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = 0;
    bool written = fd >= 0;
    if (!written) err = errno;
    if (written) {
        written = utils::write_all(fd, id + "\n", err);
        // The close runs even after a failed write, so the descriptor is released, but its error
        // counts only if the write succeeded; otherwise the first errno would be overwritten.
        if (::close(fd) != 0 && written) {
            err = errno;
            written = false;
        }
    }
    if (!written) {
        NLOG_WARN(kTarget, "failed to write system seed file; user-extension cross-seed will not be available",
                  log::display("path", seed_path.string()), log::display("error", errno_text(err)));
        return;
    }
    // The mode given to open is cut by the umask and ignored for a file that already exists: under
    // umask 077, 0644 becomes 0600. Setting it again here makes the seed readable to other users
    // either way.
    if (::chmod(seed_path.c_str(), 0644) != 0) {
        NLOG_WARN(kTarget,
                  "failed to set world-readable permissions on system seed file; user-extension cross-seed may "
                  "fail on systems with a restrictive umask",
                  log::display("path", seed_path.string()), log::display("error", errno_text(errno)));
    }
}

void write_system_seed(const std::string& id, const fs::path& seed_path) {
    write_system_seed(id, seed_path, paths::system_install_dir());
}

std::string sha256_id(std::string_view text) {
    return utils::sha256_hex(utils::ascii_lower(host::trim_text(text)));
}

}  // namespace nimbrel_endpoint_identity::record
