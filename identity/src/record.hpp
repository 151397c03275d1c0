// The identity store (identity.json) and the system seed (developer-id):
// their formats, locations, reading, validation, writing and moving aside.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/src/utils/error.hpp"
#include "cli/src/utils/fs_identity.hpp"
#include "paths/paths.hpp"

namespace nimbrel_endpoint_identity::record {

inline constexpr const char* kTarget = "nimbrel_endpoint_identity::record";
inline constexpr std::uint32_t kRecordVersion = 1;
inline constexpr std::uint64_t kMaxStoreBytes = 1024 * 1024;
inline constexpr const char* kStoreFileName = "identity.json";
inline constexpr const char* kSeedFileName = "developer-id";

enum class DeveloperAliasType { Email, GitUser, WorkstationUsername, SshKey, GpgKey };

// "email", "git_user", "workstation_username", "ssh_key", "gpg_key"
std::string_view to_string(DeveloperAliasType type);
std::optional<DeveloperAliasType> alias_type_from_string(std::string_view text);

struct DeveloperAlias {
    DeveloperAliasType type = DeveloperAliasType::Email;
    std::string value;
    bool operator==(const DeveloperAlias&) const = default;
};

// {"type": ..., "value": ...}; also the hook for `ordered_json j = alias`.
void to_json(nlohmann::ordered_json& j, const DeveloperAlias& alias);
nlohmann::ordered_json to_json(const DeveloperAlias& alias);

struct IdentityRecord {
    std::uint32_t version = kRecordVersion;
    std::string developer_id;
    std::string developer_name;
    std::vector<DeveloperAlias> aliases;
    std::optional<std::string> previous_developer_id;
    bool operator==(const IdentityRecord&) const = default;
};

// The compact JSON text of a record (previous_developer_id left out when absent).
std::string record_to_json(const IdentityRecord& record);
// Reads a record strictly: unknown, repeated and missing keys are errors.
nimbrel_endpoint_cli::Result<IdentityRecord> parse_record(std::string_view text);

// True for exactly 64 characters of 0-9 and a-f.
bool is_valid_developer_id(std::string_view id);

struct LoadOutcome {
    enum Kind { Loaded, Absent, Corrupt };
    Kind kind = Absent;
    IdentityRecord record;  // Loaded
    std::string reason;     // Corrupt

    static LoadOutcome loaded(IdentityRecord r) { return {Loaded, std::move(r), {}}; }
    static LoadOutcome absent() { return {Absent, {}, {}}; }
    static LoadOutcome corrupt(std::string why) { return {Corrupt, {}, std::move(why)}; }
};

LoadOutcome load(const std::filesystem::path& path);

// True when the error, or one of its causes, is a system call's EACCES or
// EPERM.
bool permission_denied(const nimbrel_endpoint_cli::Error& error);

// Writes the record with utils::atomic_write: a temporary file beside the
// path, mode 0600, fsync, rename over the path (a link there is replaced,
// not followed), fsync of the directory; the directory is created first. A
// failure is the system call's error text with its errno, without context.
nimbrel_endpoint_cli::Status save(const IdentityRecord& record, const std::filesystem::path& path);

// Renames the store to "<path>.corrupt-<milliseconds since the epoch>".
nimbrel_endpoint_cli::Result<std::filesystem::path> archive_corrupt_store(const std::filesystem::path& path);
nimbrel_endpoint_cli::Result<std::filesystem::path> archive_corrupt_store(const std::filesystem::path& path,
                                                                          std::chrono::system_clock::time_point now);
// The archive name for a given time (0 ms before the epoch).
std::filesystem::path archive_path_for(const std::filesystem::path& path, std::chrono::system_clock::time_point now);

// Root: the system identity directory's identity.json; otherwise the user's
// data root's identity/identity.json, or (with a WARN) root's path when the
// data root is unknown.
std::filesystem::path default_store_path();
std::filesystem::path default_store_path(const nimbrel_endpoint_paths::Env& env);
// home/.local/share/NimbrelLabs/identity/identity.json
std::filesystem::path user_store_path_for_home(const std::filesystem::path& home);

// The developer_id of a loadable store, or none. Logs nothing.
std::optional<std::string> read_developer_id(const std::filesystem::path& store_path);
// A home whose store a root run may adopt, and the file-system identity it
// is read with: its owner's, so that a store linked anywhere shows no more
// than the owner could read (none: the program's own).
struct UserHome {
    std::filesystem::path path;
    std::optional<nimbrel_endpoint_cli::utils::Owner> owner;
};
// The first id found in the homes' stores, homes taken in path order, each
// read with its home's identity; a home whose owner's identity cannot be
// taken is passed over with a warning.
std::optional<std::string> read_user_developer_id(std::vector<UserHome> homes);

// developer-id in the system identity directory.
std::filesystem::path system_seed_path();
// developer-id in the Windows daemon's identity directory seen through /mnt/c.
std::filesystem::path wsl_seed_path();

std::optional<std::string> read_system_seed(const std::filesystem::path& seed_path);
std::optional<std::string> read_system_seed_with_wsl_fallback(const std::filesystem::path& seed_path);
std::optional<std::string> read_system_seed_with_wsl_fallback(const std::filesystem::path& seed_path, bool in_wsl,
                                                              const std::filesystem::path& wsl_seed);

// Writes "<id>\n" with mode 0644, making the directories from the system root
// down to the seed's directory world-traversable. Every failure is logged.
void write_system_seed(const std::string& id, const std::filesystem::path& seed_path);
void write_system_seed(const std::string& id, const std::filesystem::path& seed_path,
                       const std::filesystem::path& system_root);

// SHA-256 of the trimmed, ASCII-lower-cased text, as 64 lower-case hex digits.
std::string sha256_id(std::string_view text);

}  // namespace nimbrel_endpoint_identity::record
