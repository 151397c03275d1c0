// The identity store and the system seed: ids, reading, writing, moving
// aside and the seed's directory chain, all inside temporary directories.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/log.hpp"
#include "fixtures.hpp"
#include "identity/src/record.hpp"

namespace fs = std::filesystem;
using namespace nimbrel_endpoint_identity::record;

using nimbrel_endpoint_cli::Error;
using nimbrel_endpoint_cli::Status;
using nimbrel_test::LogCapture;
using nimbrel_test::mode_of;
using nimbrel_test::TempDir;

using nimbrel_test::write_file;
using nimbrel_test::read_file;

namespace {

// A valid id is 64 lower-case hex digits. The second one ends in a digit so that ids mixing
// letters and digits are covered too.
const std::string kId(64, 'a');
const std::string kId2 = std::string(63, 'b') + "0";

// Building the JSON as text lets a row contain duplicate keys or broken members, which a JSON
// object in memory could not hold.
std::string record_text(const std::string& members) { return "{" + members + "}"; }

}  // namespace

TEST(Sha256Id, TrimmedAndLowerCased) {
    EXPECT_EQ(sha256_id(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Trimming and lower-casing come before hashing, so this is the SHA-256 of "abc", a standard
    // test value.
    EXPECT_EQ(sha256_id(" ABC\n"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_id("  Dev@Example.COM \n"), sha256_id("dev@example.com"));
    EXPECT_NE(sha256_id("\u00c4"), sha256_id("\u00e4"));  // only ASCII letters fold
    // What the hash function produces must pass the check applied to stored ids, or a freshly
    // saved record would be rejected when loaded.
    EXPECT_TRUE(is_valid_developer_id(sha256_id("x")));
}

TEST(AliasType, TextsAndJson) {
    const std::pair<DeveloperAliasType, const char*> table[] = {
        {DeveloperAliasType::Email, "email"},
        {DeveloperAliasType::GitUser, "git_user"},
        {DeveloperAliasType::WorkstationUsername, "workstation_username"},
        {DeveloperAliasType::SshKey, "ssh_key"},
        {DeveloperAliasType::GpgKey, "gpg_key"},
    };
    for (const auto& [type, text] : table) {
        EXPECT_EQ(to_string(type), text);
        EXPECT_EQ(alias_type_from_string(text), type);
    }
    // The lookup is case-sensitive, so a text differing only in case is unknown and gives nothing
    // instead of a default type.
    EXPECT_EQ(alias_type_from_string("Email"), std::nullopt);
    // ordered_json keeps insertion order, so the dump also pins "type" before "value".
    nlohmann::ordered_json j = DeveloperAlias{DeveloperAliasType::GitUser, "Dev"};
    EXPECT_EQ(j.dump(), R"({"type":"git_user","value":"Dev"})");
}

// A store either loads or is Corrupt with a reason. The version may be missing but not above 1.
// Unknown, duplicate and missing record keys are refused, while an unknown key inside an alias is
// ignored. A null previous id is the same as none.
TEST(Load, Table) {
    TempDir dir;
    const fs::path store = dir.path() / "identity.json";
    // The id and the remaining members are kept apart so that rows can drop or replace one member
    // and leave the others valid.
    const std::string id = "\"developer_id\":\"" + kId + "\"";
    const std::string body = id + ",\"developer_name\":\"Dev\",\"aliases\":[]";
    struct Case {
        const char* name;
        std::string text;
        LoadOutcome::Kind kind;
        std::string reason_prefix;  // Corrupt only
    };
    const Case cases[] = {
        {"version 0", record_text("\"version\":0," + body), LoadOutcome::Loaded, ""},
        {"no version", record_text(body), LoadOutcome::Loaded, ""},
        {"version 2", record_text("\"version\":2," + body), LoadOutcome::Corrupt,
         "unsupported record version 2 (this binary supports up to 1)"},
        {"extra key", record_text(body + ",\"extra\":1"), LoadOutcome::Corrupt,
         "parse failed: unknown field `extra`, expected one of `version`, `developer_id`, `developer_name`, "
         "`aliases`, `previous_developer_id` at line 1 column "},
        {"duplicate key", record_text(body + ",\"developer_name\":\"X\""), LoadOutcome::Corrupt,
         "parse failed: duplicate field `developer_name` at line 1 column "},
        {"missing aliases", record_text(id + ",\"developer_name\":\"Dev\""), LoadOutcome::Corrupt,
         "parse failed: missing field `aliases` at line 1 column "},
        {"upper-case id", record_text("\"developer_id\":\"" + std::string(64, 'A') +
                                      "\",\"developer_name\":\"Dev\",\"aliases\":[]"),
         LoadOutcome::Corrupt, "developer_id is not 64-char lowercase hex: \"" + std::string(64, 'A') + "\""},
        {"63 characters", record_text("\"developer_id\":\"" + std::string(63, 'a') +
                                      "\",\"developer_name\":\"Dev\",\"aliases\":[]"),
         LoadOutcome::Corrupt, "developer_id is not 64-char lowercase hex: \"" + std::string(63, 'a') + "\""},
        {"null previous", record_text(body + ",\"previous_developer_id\":null"), LoadOutcome::Loaded, ""},
        {"ssh_key alias", record_text(id + ",\"developer_name\":\"Dev\",\"aliases\":[{\"type\":\"ssh_key\","
                                           "\"value\":\"AAAA\",\"comment\":\"ignored\"}]"),
         LoadOutcome::Loaded, ""},
        {"unknown alias type", record_text(id + ",\"developer_name\":\"Dev\",\"aliases\":[{\"type\":\"pgp\","
                                                "\"value\":\"x\"}]"),
         LoadOutcome::Corrupt, "parse failed: unknown variant `pgp`, expected one of `email`, `git_user`"},
        {"version too big for u32", record_text("\"version\":4294967296," + body), LoadOutcome::Corrupt,
         "parse failed: invalid value: integer `4294967296`, expected u32"},
        {"not an object", "[]", LoadOutcome::Corrupt, "parse failed: invalid type: sequence, expected struct"},
        {"not JSON", "{", LoadOutcome::Corrupt, "parse failed: EOF while parsing an object at line 1 column 1"},
        {"not UTF-8", "{\"developer_name\":\"\xff\"}", LoadOutcome::Corrupt,
         "read failed: stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        write_file(store, c.text);
        LoadOutcome out = load(store);
        EXPECT_EQ(out.kind, c.kind) << c.name << ": " << out.reason;
        // Only Corrupt rows have a reason to compare. The expected text is a prefix, so a row can
        // stop before the column number or the rest of a long list of names.
        if (c.kind == LoadOutcome::Corrupt) {
            // rfind with start position 0 can match only at the very beginning, which makes this a
            // starts-with test.
            EXPECT_EQ(out.reason.rfind(c.reason_prefix, 0), 0u) << c.name << ": " << out.reason;
        }
    }

    // An explicit version 0 must survive loading as 0, while a record without a version is read as
    // version 1, so the two cases stay distinguishable.
    write_file(store, record_text("\"version\":0," + body + ",\"previous_developer_id\":null"));
    LoadOutcome zero = load(store);
    EXPECT_EQ(zero.record.version, 0u);
    EXPECT_EQ(zero.record.previous_developer_id, std::nullopt);
    write_file(store, record_text(body));
    EXPECT_EQ(load(store).record.version, 1u);
}

TEST(Load, SizeLimitIsExactlyOneMebibyte) {
    TempDir dir;
    const fs::path store = dir.path() / "identity.json";
    std::string text = record_text("\"developer_id\":\"" + kId + "\",\"developer_name\":\"Dev\",\"aliases\":[]");
    // JSON allows white space after the closing brace, so padding brings the file to exactly the
    // limit without changing its content.
    text += std::string(kMaxStoreBytes - text.size(), ' ');
    write_file(store, text);
    EXPECT_EQ(load(store).kind, LoadOutcome::Loaded);
    // One more space gives 1048576 + 1 = 1048577 bytes, the first size that is refused, and the
    // reason reports that size.
    write_file(store, text + " ");
    LoadOutcome big = load(store);
    EXPECT_EQ(big.kind, LoadOutcome::Corrupt);
    EXPECT_EQ(big.reason, "file too large: 1048577 bytes");
}

TEST(Load, AbsentAndSpecialFiles) {
    TempDir dir;
    EXPECT_EQ(load(dir.path() / "missing.json").kind, LoadOutcome::Absent);
    // A link to nothing counts as Absent, just like a missing file, so it is not treated as a
    // damaged store.
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    EXPECT_EQ(load(dir.path() / "dangling").kind, LoadOutcome::Absent);

    // A directory exists, so it cannot be Absent. The prefix of the reason names the step that
    // failed: "read failed" here, "stat failed" for the last case below.
    LoadOutcome d = load(dir.path());
    EXPECT_EQ(d.kind, LoadOutcome::Corrupt);
    EXPECT_EQ(d.reason, "read failed: Is a directory (os error 21)");

    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    LoadOutcome f = load(fifo);  // must not block on the FIFO
    EXPECT_EQ(f.kind, LoadOutcome::Corrupt);
    EXPECT_EQ(f.reason, "read failed: not a regular file");

    write_file(dir.path() / "file", "x");
    // A regular file in the place of a directory gives ENOTDIR, not ENOENT, and so comes with a
    // reason instead of passing as a store that was never written.
    LoadOutcome s = load(dir.path() / "file" / "identity.json");
    EXPECT_EQ(s.reason, "stat failed: Not a directory (os error 20)");
}

TEST(Save, WritesCompactPrivateFileReplacingALink) {
    TempDir dir;
    // Neither "a" nor "b" exists yet, so save has to create the missing parents itself.
    const fs::path store = dir.path() / "a" / "b" / "identity.json";
    // The quotes in the name check that save escapes strings, and the empty previous id checks
    // that its key is left out of the file and not written as null.
    IdentityRecord rec{1, kId, "Dev \"Q\"", {{DeveloperAliasType::Email, "dev@x"}}, std::nullopt};
    ASSERT_TRUE(save(rec, store).ok());
    EXPECT_EQ(read_file(store), "{\"version\":1,\"developer_id\":\"" + kId +
                                    "\",\"developer_name\":\"Dev \\\"Q\\\"\",\"aliases\":[{\"type\":\"email\","
                                    "\"value\":\"dev@x\"}]}");
    // The record holds personal data such as addresses, so only the owner may read or write it.
    EXPECT_EQ(mode_of(store), 0600u);
    EXPECT_EQ(load(store).record, rec);

    // A store that is a link is replaced by a regular file; the target stays.
    const fs::path target = dir.path() / "target";
    write_file(target, "keep");
    fs::remove(store);
    // Writing through the link would overwrite the target, so the check on "keep" fails if save
    // opens the store path in place.
    fs::create_symlink(target, store);
    rec.previous_developer_id = kId2;
    ASSERT_TRUE(save(rec, store).ok());
    EXPECT_FALSE(fs::is_symlink(store));
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_EQ(load(store).record, rec);
    // The closing brace in the searched text pins the previous id as the last member of the
    // record.
    EXPECT_NE(read_file(store).find("\"previous_developer_id\":\"" + kId2 + "\"}"), std::string::npos);
    for (const auto& e : fs::directory_iterator(store.parent_path()))
        EXPECT_EQ(e.path().filename(), "identity.json");  // no temporary left behind
}

TEST(Save, FailureCarriesTheIoError) {
    TempDir dir;
    write_file(dir.path() / "file", "x");
    // The parent is a regular file, so this fails for root as well; a directory made read-only
    // would not stop root.
    Status st = save(IdentityRecord{1, kId, "Dev", {}, std::nullopt}, dir.path() / "file" / "identity.json");
    ASSERT_FALSE(st.ok());
    // The failure must not be mistaken for a permission problem, which has its own test function.
    EXPECT_FALSE(permission_denied(st.error()));
    EXPECT_TRUE(st.error().os_errno().has_value());
    EXPECT_NE(st.error().display().find("(os error "), std::string::npos);
    // The errno sits on the returned error itself and not on a wrapped cause, so its own display
    // text already shows the system message.
    EXPECT_EQ(st.error().cause(), nullptr);
}

TEST(Save, PermissionDeniedIsFoundAnywhereInTheChain) {
    EXPECT_TRUE(permission_denied(Error::os("denied", EACCES)));
    // The outer error has no errno of its own; EPERM is found only by walking down to the cause.
    // Both EACCES and EPERM count as denied, while ENOENT does not.
    EXPECT_TRUE(permission_denied(Error("failed to write", Error::os("rename: not permitted", EPERM))));
    EXPECT_FALSE(permission_denied(Error::os("missing", ENOENT)));
    EXPECT_FALSE(permission_denied(Error("no errno at all")));
}

TEST(Archive, NameCarriesMillisecondsSinceEpoch) {
    TempDir dir;
    const fs::path store = dir.path() / "identity.json";
    // A fixed time makes the suffix predictable: 1700000000123 ms after the epoch becomes
    // ".corrupt-1700000000123".
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
    EXPECT_EQ(archive_path_for(store, at).string(), store.string() + ".corrupt-1700000000123");
    // A clock set before 1970 gives a negative count, which is clamped to 0 so that no second
    // minus sign gets into the name.
    EXPECT_EQ(archive_path_for(store, std::chrono::system_clock::time_point(std::chrono::milliseconds(-5))).string(),
              store.string() + ".corrupt-0");

    write_file(store, "junk");
    auto moved = archive_corrupt_store(store, at);
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(read_file(*moved), "junk");
    EXPECT_FALSE(fs::exists(store));
    // The store was moved away above, so there is nothing left to rename, and that is reported as
    // an error and not as success.
    auto again = archive_corrupt_store(store);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().display(), "No such file or directory (os error 2)");

    // The real clock gives 13 digits today.
    write_file(store, "junk");
    auto now = archive_corrupt_store(store);
    ASSERT_TRUE(now.ok());
    const std::string name = now->filename().string();
    // Counts in milliseconds have 13 digits from 2001 until 2286. Seconds would give 10 digits and
    // microseconds 16, so the length catches a wrong unit.
    EXPECT_EQ(name.size(), std::string("identity.json.corrupt-").size() + 13) << name;
}

TEST(Locations, StorePaths) {
    nimbrel_endpoint_paths::Env env;
    std::map<std::string, std::string> vars;
    // The lambda holds vars by reference, so each later change to the map is seen by the next call
    // without building env again. The root flag below works the same way.
    env.var = [&vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
    bool root = true;
    env.is_root = [&root] { return root; };
    // With no home from the password database, clearing HOME further down leaves no home directory
    // at all.
    env.passwd_home = [] { return std::optional<fs::path>(); };

    // Root gets the system path although no variable is set, so its lookup does not depend on
    // HOME.
    EXPECT_EQ(default_store_path(env), "/var/lib/NimbrelLabs/state/endpoint-cli/identity/identity.json");
    root = false;
    vars["HOME"] = "/home/dev";
    EXPECT_EQ(default_store_path(env), "/home/dev/.local/share/NimbrelLabs/identity/identity.json");
    // An absolute XDG_DATA_HOME takes the place of the whole ".local/share" part, not just of the
    // home directory.
    vars["XDG_DATA_HOME"] = "/data";
    EXPECT_EQ(default_store_path(env), "/data/NimbrelLabs/identity/identity.json");
    // Root's lookup of that user's store does not follow the redirect.
    EXPECT_EQ(user_store_path_for_home("/home/dev"), "/home/dev/.local/share/NimbrelLabs/identity/identity.json");

    // The user is still not root but now has no home, so the system path comes back as the
    // fallback together with a warning.
    vars.clear();
    LogCapture logs;
    EXPECT_EQ(default_store_path(env), "/var/lib/NimbrelLabs/state/endpoint-cli/identity/identity.json");
    EXPECT_NE(logs.text().find("WARN nimbrel_endpoint_identity::record: could not resolve user data dir (HOME / "
                               "LOCALAPPDATA missing); identity persistence will be disabled for this run\n"),
              std::string::npos)
        << logs.text();

    EXPECT_EQ(system_seed_path(), "/var/lib/NimbrelLabs/state/endpoint-cli/identity/developer-id");
    EXPECT_EQ(wsl_seed_path(), "/mnt/c/ProgramData/NimbrelLabs/state/endpoint-cli/identity/developer-id");
}

TEST(UserStores, FirstValidIdInHomePathOrder) {
    TempDir dir;
    const fs::path a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
    write_file(user_store_path_for_home(a), "corrupt");
    ASSERT_TRUE(save(IdentityRecord{1, kId2, "B", {}, std::nullopt}, user_store_path_for_home(b)).ok());
    ASSERT_TRUE(save(IdentityRecord{1, kId, "C", {}, std::nullopt}, user_store_path_for_home(c)).ok());
    LogCapture logs;
    EXPECT_EQ(read_user_developer_id(
                  {UserHome{c, std::nullopt}, UserHome{a, std::nullopt}, UserHome{b, std::nullopt}}),
              kId2);
    EXPECT_NE(logs.text().find("DEBUG nimbrel_endpoint_identity::record: cross-seeding system store from existing "
                               "user store path=" + user_store_path_for_home(b).string() + " id=" + kId2),
              std::string::npos)
        << logs.text();
    EXPECT_EQ(read_file(user_store_path_for_home(a)), "corrupt");  // left where it is
    EXPECT_EQ(read_user_developer_id({UserHome{a, std::nullopt}}), std::nullopt);
}

// As root, each store is read with its home owner's rights: a store linked
// into a folder only root may read gives nothing, and the next home's store,
// which its owner may read, is adopted.
TEST(UserStores, EachStoreIsReadWithItsOwnersRights) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path vault = dir.path() / "vault", a = dir.path() / "a", b = dir.path() / "b";
    ASSERT_TRUE(save(IdentityRecord{1, kId, "Vault", {}, std::nullopt}, vault / "identity.json").ok());
    fs::permissions(vault, fs::perms(0700));
    fs::create_directories(user_store_path_for_home(a).parent_path());
    fs::create_symlink(vault / "identity.json", user_store_path_for_home(a));
    ASSERT_TRUE(save(IdentityRecord{1, kId2, "B", {}, std::nullopt}, user_store_path_for_home(b)).ok());
    ASSERT_EQ(::chown(user_store_path_for_home(b).c_str(), 65534, 65534), 0);
    const nimbrel_endpoint_cli::utils::Owner nobody{65534, 65534, {65534}};

    // Read as the program, the link leads into the folder.
    EXPECT_EQ(read_user_developer_id({UserHome{a, std::nullopt}, UserHome{b, std::nullopt}}), kId);
    EXPECT_EQ(read_user_developer_id({UserHome{b, nobody}, UserHome{a, nobody}}), kId2);
    EXPECT_EQ(read_user_developer_id({UserHome{a, nobody}}), std::nullopt);
}

// White space around the id is dropped, but upper-case digits are not folded and make the seed
// invalid. A missing file is normal and stays silent; a file with bad content, even an empty one,
// gives a warning.
TEST(Seed, Read) {
    TempDir dir;
    const fs::path seed = dir.path() / "developer-id";
    struct Case {
        std::optional<std::string> content;
        std::optional<std::string> expected;
        bool warns;
    };
    const Case cases[] = {
        {kId + "\n", kId, false},
        {"  " + kId + " \n\n", kId, false},
        {std::string(64, 'A') + "\n", std::nullopt, true},
        {"", std::nullopt, true},
        {std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        fs::remove(seed);
        if (c.content) write_file(seed, *c.content);
        // A new capture for each row keeps a warning from an earlier row from being counted for
        // this one.
        LogCapture logs;
        EXPECT_EQ(read_system_seed(seed), c.expected);
        const bool warned = logs.text().find("WARN nimbrel_endpoint_identity::record: system seed file contains an "
                                             "invalid developer_id; skipping cross-seed path=" + seed.string()) !=
                            std::string::npos;
        EXPECT_EQ(warned, c.warns) << logs.text();
    }
}

TEST(Seed, WslFallbackOnlyInsideWsl) {
    TempDir dir;
    const fs::path seed = dir.path() / "developer-id";
    const fs::path windows = dir.path() / "windows" / "developer-id";
    write_file(windows, kId2 + "\n");
    {
        LogCapture logs;
        // The second seed exists and is valid, yet outside WSL it must not be looked at, and the
        // empty log confirms that the fallback was not even tried.
        EXPECT_EQ(read_system_seed_with_wsl_fallback(seed, false, windows), std::nullopt);
        EXPECT_EQ(logs.text(), "");
    }
    {
        LogCapture logs;
        EXPECT_EQ(read_system_seed_with_wsl_fallback(seed, true, windows), kId2);
        EXPECT_NE(logs.text().find("DEBUG nimbrel_endpoint_identity::record: primary system seed unavailable and "
                                   "process is running inside WSL; consulting Windows daemon's seed via drvfs "
                                   "primary=" + seed.string() + " wsl_seed_path=" + windows.string()),
                  std::string::npos)
            << logs.text();
    }
    // Once the local seed is valid it wins, even inside WSL with the other seed still in place.
    write_file(seed, kId + "\n");
    EXPECT_EQ(read_system_seed_with_wsl_fallback(seed, true, windows), kId);
}

TEST(Seed, WriteMakesTheChainTraversable) {
    TempDir dir;
    const fs::path root = dir.path() / "var" / "lib" / "NimbrelLabs";
    const fs::path seed = root / "state" / "endpoint-cli" / "identity" / "developer-id";
    // This mask strips all group and other bits from new files and directories, so the 0755 and
    // 0644 modes below can only come from setting them explicitly. The mask belongs to the whole
    // process, so it is put back before the checks.
    const mode_t old_mask = ::umask(077);
    fs::create_directories(root);
    // The root already exists and is private to its owner, which shows that existing directories
    // are widened too and not just those that the write creates.
    fs::permissions(root, fs::perms::owner_all);
    LogCapture logs;
    write_system_seed(kId, seed, root);
    ::umask(old_mask);
    EXPECT_EQ(read_file(seed), kId + "\n");
    EXPECT_EQ(mode_of(seed), 0644u);
    // Other users must be able to pass through every directory from the system root down to the
    // seed; one that stayed 0700 would hide the file despite its own 0644 mode.
    for (const fs::path& p : {root, root / "state", root / "state" / "endpoint-cli", seed.parent_path()})
        EXPECT_EQ(mode_of(p), 0755u) << p;
    EXPECT_EQ(mode_of(dir.path() / "var"), 0700u);  // above the system root: untouched
    EXPECT_EQ(logs.text(), "");

    // Rewritten in place, back to 0644 and a read-back gives the id.
    fs::permissions(seed, fs::perms::owner_read | fs::perms::owner_write);
    write_system_seed(kId2, seed, root);
    EXPECT_EQ(mode_of(seed), 0644u);
    EXPECT_EQ(read_system_seed(seed), kId2);
}

TEST(Seed, WriteFailuresAreLoggedOnly) {
    TempDir dir;
    write_file(dir.path() / "file", "x");
    // The path runs through a regular file, so creating the parent directory fails. The write
    // returns nothing, which leaves the log as the only sign of the failure.
    const fs::path seed = dir.path() / "file" / "identity" / "developer-id";
    LogCapture logs;
    write_system_seed(kId, seed, dir.path());
    EXPECT_NE(logs.text().find("WARN nimbrel_endpoint_identity::record: failed to create parent dir for system seed "
                               "file; user-extension cross-seed will not be available path=" + seed.string() +
                               " error="),
              std::string::npos)
        << logs.text();

    // Here the parent exists and the second step fails instead: the seed path itself is a
    // directory, which cannot be opened for writing.
    const fs::path dir_seed = dir.path() / "seed-is-a-dir";
    fs::create_directories(dir_seed);
    write_system_seed(kId, dir_seed, dir.path());
    EXPECT_NE(logs.text().find("failed to write system seed file; user-extension cross-seed will not be available "
                               "path=" + dir_seed.string() + " error=Is a directory (os error 21)"),
              std::string::npos)
        << logs.text();
}
