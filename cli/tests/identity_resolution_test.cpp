// Developer identity resolution end to end: fake git/hostname/whoami/uname on
// a test PATH, the store, the seed and the users' homes in a temporary tree.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "identity/src/record.hpp"
#include "log.hpp"
#include "publish/identity.hpp"
#include "fixtures.hpp"

namespace fs = std::filesystem;
namespace lg = nimbrel_endpoint_cli::log;
namespace record = nimbrel_endpoint_identity::record;
using namespace nimbrel_endpoint_cli::publish;
using nimbrel_endpoint_users::SystemUser;
using record::DeveloperAlias;
using record::DeveloperAliasType;
using ::testing::HasSubstr;
using ::testing::Not;

using nimbrel_test::write_file;
using nimbrel_test::read_file;

namespace {

// Runs resolve_identity over a controlled machine and checks the id, the previous id, the aliases,
// the files written and the log. The fixture points env_ at a temporary tree that holds the fake
// programs, the machine id, the store, the seeds and the homes; a test changes these and then
// calls run(). The store survives between runs within one test, so their order matters: the first
// creates a record and later ones keep or rotate it. The last two tests do the same in a child
// process without privileges.
const std::string kMachineId = "0123456789abcdef0123456789abcdef";
// Fixed so that the archive name of a corrupt store is known: its suffix is this count of
// milliseconds.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));

class Resolution : public ::testing::Test {
protected:
    void SetUp() override {
        // Mode 0755 on the top directory lets the child that has dropped its privileges reach the
        // fake programs and files below it.
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        // The fake git reads "<dir>/<key>": a user's home when HOME lies under
        // homes/, else the running user's own configuration.
        program("git", "key=\"$3\"\ncase \"$HOME\" in\n  " + (root_ / "homes").string() +
                           "/*) f=\"$HOME/.fakegit/$key\" ;;\n  *) f=\"" + self().string() +
                           "/$key\" ;;\nesac\n[ -f \"$f\" ] || exit 1\ncat \"$f\"");
        // Fails until login() has written the file, so a test that never calls login() has no
        // login name.
        program("whoami", "f=\"" + self().string() + "/whoami\"\n[ -f \"$f\" ] || exit 1\ncat \"$f\"");
        program("hostname", "echo workstation");
        program("uname", "echo 6.1.0-test");
        write_file(root_ / "machine-id", kMachineId + "\n");
        write_file(root_ / "osrelease", "6.1.0-test\n");
        fs::create_directories(self());

        // Root is simulated through this flag, whatever user the tests run as; real privileges
        // matter only in the unprivileged cases below.
        env_.is_root = false;
        // Reads users_ at the time of the call, so a test can fill in the list after SetUp.
        env_.real_users = [this] { return users_; };
        env_.store_path = root_ / "data" / "identity" / "identity.json";
        env_.system_root = root_ / "sys" / "NimbrelLabs";
        env_.seed_path = env_.system_root / "state" / "endpoint-cli" / "identity" / "developer-id";
        env_.wsl_seed_path = root_ / "wsl" / "developer-id";
        env_.host.path = (root_ / "bin").string();
        env_.host.machine_id_file = root_ / "machine-id";
        env_.host.osrelease_file = root_ / "osrelease";
        env_.clock = [] { return kNow; };
    }

    fs::path self() const { return root_ / "self-git"; }
    void program(const std::string& name, const std::string& body) {
        nimbrel_test::write_script(root_ / "bin" / name, body);
    }
    // Sets what the fake git answers when HOME lies outside homes/. The key is both the file name
    // and the third argument the script receives.
    void own_git(const std::string& key, const std::string& value) { write_file(self() / key, value); }
    void login(const std::string& name) { write_file(self() / "whoami", name + "\n"); }
    // Must lie under homes/, because the fake git tells a user's home by that prefix.
    fs::path home(const std::string& name) { return root_ / "homes" / name; }
    void home_git(const std::string& home_name, const std::string& key, const std::string& value) {
        write_file(home(home_name) / ".fakegit" / key, value);
    }
    // A load that does not succeed is recorded as a test failure, but the record is still returned
    // and the test goes on.
    record::IdentityRecord stored() {
        record::LoadOutcome out = record::load(env_.store_path);
        EXPECT_EQ(out.kind, record::LoadOutcome::Loaded) << out.reason;
        return out.record;
    }
    // An absent override and a blank one are different inputs: std::nullopt leaves a stored id
    // alone, while "   " can still cause a rotation.
    EbomContext run(std::optional<std::string> email = std::nullopt, std::optional<std::string> name = std::nullopt) {
        return resolve_identity(IdentityOverrides{std::move(email), std::move(name)}, env_);
    }
    std::string logs() { return log_.text(); }

    // Must be declared before root_, which is initialised from it.
    nimbrel_test::TempDir tmp_{"identity-resolution"};
    const fs::path root_ = tmp_.path();
    IdentityEnv env_;
    std::vector<SystemUser> users_;
    nimbrel_test::LogCapture log_;
};

}  // namespace

TEST_F(Resolution, FirstRunWithGitEmail) {
    own_git("user.email", "  Dev@Example.COM \n");
    own_git("user.name", "Dev One");
    login("dev");
    const EbomContext ctx = run();
    const std::string id = record::sha256_id("dev@example.com");
    EXPECT_EQ(ctx.developer_id, id);
    // On a first run the previous id is the source in plain form, here the email itself and not a
    // hash.
    EXPECT_EQ(ctx.previous_developer_id, std::optional<std::string>("dev@example.com"));
    EXPECT_EQ(ctx.developer_name, "Dev One");
    EXPECT_EQ(ctx.aliases, (std::vector<DeveloperAlias>{{DeveloperAliasType::Email, "dev@example.com"},
                                                        {DeveloperAliasType::GitUser, "Dev One"},
                                                        {DeveloperAliasType::WorkstationUsername, "dev"}}));
    EXPECT_EQ(ctx.workstation_id, kMachineId);
    EXPECT_EQ(ctx.computer_name, "workstation");
    EXPECT_EQ(ctx.operating_system, "linux 6.1.0-test");
    // The last field is empty: the plain previous id is reported for this run but not stored.
    EXPECT_EQ(stored(), (record::IdentityRecord{1, id, "Dev One", ctx.aliases, std::nullopt}));
    EXPECT_FALSE(fs::exists(env_.seed_path));  // only root writes the seed
}

// Without an email the lower-cased login name is hashed, and the machine id is reported as the
// previous id. The store is removed between the two halves, since otherwise the second run would
// keep the id of the first.
TEST_F(Resolution, FirstRunWithoutGitIdentity) {
    login("Alice");
    EbomContext ctx = run();
    EXPECT_EQ(ctx.developer_id, record::sha256_id("alice"));
    EXPECT_EQ(ctx.previous_developer_id, std::optional<std::string>(kMachineId));

    // Login "root": the machine id is the source and there is no alias.
    fs::remove(env_.store_path);
    login("root");
    ctx = run();
    EXPECT_EQ(ctx.developer_id, record::sha256_id(kMachineId));
    EXPECT_TRUE(ctx.aliases.empty());
    // With no git name and no usable login, the machine id also serves as the display name.
    EXPECT_EQ(ctx.developer_name, kMachineId);
}

TEST_F(Resolution, LaterRunsKeepTheStoredId) {
    own_git("user.email", "dev@example.com");
    const EbomContext first = run();
    const std::string text = read_file(env_.store_path);

    const EbomContext second = run();
    EXPECT_EQ(second.developer_id, first.developer_id);
    // The plain previous id belongs to the first run alone; the stored record has none to report.
    EXPECT_EQ(second.previous_developer_id, std::nullopt);
    // The same bytes as before: a run that changes nothing leaves the store's content as it was.
    EXPECT_EQ(read_file(env_.store_path), text);

    own_git("user.email", "other@example.com");  // no override: the id stays
    EXPECT_EQ(run().developer_id, first.developer_id);
    EXPECT_EQ(read_file(env_.store_path), text);
}

TEST_F(Resolution, DifferingOverrideRotatesOnce) {
    own_git("user.email", "dev@example.com");
    const std::string old_id = run().developer_id;
    const std::string new_id = record::sha256_id("new@example.com");

    EbomContext ctx = run(" New@Example.com ");
    EXPECT_EQ(ctx.developer_id, new_id);
    EXPECT_EQ(ctx.previous_developer_id, old_id);
    EXPECT_EQ(stored().developer_id, new_id);
    // A rotation does store the old id, which is why the later runs below still report it.
    EXPECT_EQ(stored().previous_developer_id, old_id);
    EXPECT_EQ(ctx.aliases.front().value, "new@example.com");

    const std::string text = read_file(env_.store_path);
    ctx = run("new@example.com");  // same id: kept, old id still reported
    EXPECT_EQ(ctx.developer_id, new_id);
    EXPECT_EQ(ctx.previous_developer_id, old_id);
    ctx = run();  // override removed: the new id stays
    EXPECT_EQ(ctx.developer_id, new_id);
    // Covers both runs since the rotation: neither the repeated override nor its removal altered
    // the record.
    EXPECT_EQ(read_file(env_.store_path), text);
}

// The blank override is present, so the stored id is compared with a newly computed one; being
// blank, it supplies no email and the git address is hashed instead. That hash differs from the
// stored run of c's, so the id rotates. With no override at all the stored id would stay.
TEST_F(Resolution, BlankOverrideCountsForRotationOnly) {
    own_git("user.email", "dev@example.com");
    const std::string other(64, 'c');
    ASSERT_TRUE(record::save({1, other, "Old", {}, std::nullopt}, env_.store_path).ok());
    const EbomContext ctx = run("   ");
    EXPECT_EQ(ctx.developer_id, record::sha256_id("dev@example.com"));
    EXPECT_EQ(ctx.previous_developer_id, other);
    EXPECT_EQ(ctx.aliases.front().value, "dev@example.com");
}

TEST_F(Resolution, UserAdoptsTheSystemSeed) {
    own_git("user.email", "dev@example.com");
    const std::string seed(64, 'd');
    // The padding must be stripped, since the adopted id is compared with the bare 64 characters.
    write_file(env_.seed_path, "  " + seed + "\n");
    EbomContext ctx = run("over@example.com");  // the override acts only on a stored record
    EXPECT_EQ(ctx.developer_id, seed);
    EXPECT_EQ(ctx.previous_developer_id, std::nullopt);
    EXPECT_EQ(stored().developer_id, seed);

    // The adopted seed is now a stored record, so the same override that had no effect before
    // rotates it and the seed becomes the previous id.
    ctx = run("over@example.com");
    EXPECT_EQ(ctx.developer_id, record::sha256_id("over@example.com"));
    EXPECT_EQ(ctx.previous_developer_id, seed);
}

TEST_F(Resolution, UserInsideWslAdoptsTheWindowsSeed) {
    // The kernel release text is what marks the machine as WSL here; the other tests use a plain
    // release and leave the Windows seed aside.
    write_file(env_.host.osrelease_file, "5.15.90.1-microsoft-standard-WSL2\n");
    write_file(env_.wsl_seed_path, std::string(64, 'e') + "\n");
    EXPECT_EQ(run().developer_id, std::string(64, 'e'));
    EXPECT_THAT(logs(), HasSubstr("consulting Windows daemon's seed via drvfs"));
}

TEST_F(Resolution, RootUsesUserNameOrderForEmailAndPathOrderForStores) {
    env_.is_root = true;
    // User-name order (amy, zed) is the reverse of home-path order (a, b).
    users_ = {{"zed", home("a")}, {"amy", home("b")}};
    home_git("a", "user.email", "zed@example.com");
    home_git("b", "user.email", " Amy@Example.com \n");
    home_git("b", "user.name", "Amy");
    const std::string id_a(64, 'a'), id_b(64, 'b');
    // Saved before the store of home a, so the order of creation cannot be what makes a's id win.
    ASSERT_TRUE(record::save({1, id_b, "B", {}, std::nullopt}, record::user_store_path_for_home(home("b"))).ok());
    ASSERT_TRUE(record::save({1, id_a, "A", {}, std::nullopt}, record::user_store_path_for_home(home("a"))).ok());

    const EbomContext ctx = run();
    // Amy comes first by user name and supplies the email, yet the id comes from homes/a, which is
    // zed's home.
    EXPECT_EQ(ctx.developer_id, id_a);  // first store in home-path order
    EXPECT_EQ(ctx.previous_developer_id, std::nullopt);
    // The email came from amy, trimmed but not lower-cased.
    EXPECT_EQ(ctx.aliases, (std::vector<DeveloperAlias>{{DeveloperAliasType::Email, "Amy@Example.com"},
                                                        {DeveloperAliasType::GitUser, "Amy"}}));
    // The adopted id is also written to root's own store, so that store now holds the same id.
    EXPECT_EQ(stored().developer_id, id_a);
    EXPECT_FALSE(fs::exists(env_.seed_path));  // an adopted id is not seeded
    EXPECT_THAT(logs(), HasSubstr("cross-seeding system store from existing user store path=" +
                                  record::user_store_path_for_home(home("a")).string()));
}

TEST_F(Resolution, RootWithoutUserStoresWritesTheSeed) {
    env_.is_root = true;
    users_ = {{"amy", home("b")}};
    home_git("b", "user.email", "amy@example.com");
    const EbomContext ctx = run();
    // Neither the running user's git nor whoami gives an answer, so the email from amy's home
    // becomes the source of the id.
    EXPECT_EQ(ctx.developer_id, record::sha256_id("amy@example.com"));
    // The fallback previous id is taken before the per-home lookup.
    EXPECT_EQ(ctx.previous_developer_id, kMachineId);
    EXPECT_EQ(read_file(env_.seed_path), ctx.developer_id + "\n");
    struct stat st{};
    ASSERT_EQ(::stat(env_.seed_path.c_str(), &st), 0);
    // Readable by all and writable by root alone, so that ordinary users can adopt the seed; the
    // mask leaves only the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Resolution, CorruptStoreIsMovedAside) {
    own_git("user.email", "dev@example.com");
    // Two MiB of blanks, 2 * 1024 * 1024 = 2097152 bytes, is refused for its size, as the logged
    // reason shows.
    write_file(env_.store_path, std::string(2 * 1024 * 1024, ' '));
    const EbomContext ctx = run();
    const fs::path archived = env_.store_path.string() + ".corrupt-1700000000123";
    // The unchanged size shows that the old content was kept under the new name, not cut or
    // rewritten.
    EXPECT_EQ(fs::file_size(archived), 2u * 1024 * 1024);
    EXPECT_EQ(ctx.developer_id, record::sha256_id("dev@example.com"));
    // After archiving, the run behaves like a first one, including the plain email as previous id.
    EXPECT_EQ(ctx.previous_developer_id, std::optional<std::string>("dev@example.com"));
    EXPECT_EQ(stored().developer_id, ctx.developer_id);
    EXPECT_THAT(logs(), HasSubstr("WARN nimbrel_endpoint_cli::publish: identity store unreadable; archived aside and "
                                  "proceeding as first scan reason=file too large: 2097152 bytes archived=" +
                                  archived.string() + "\n"));
}

TEST_F(Resolution, SaveFailureThatIsNotPermissionIsAWarning) {
    // The store's directory is a dangling link: the store is absent, and
    // creating the directory fails with EEXIST.
    fs::create_symlink(root_ / "nowhere", root_ / "dangling");
    env_.store_path = root_ / "dangling" / "identity.json";
    own_git("user.email", "dev@example.com");
    const EbomContext ctx = run();
    EXPECT_EQ(ctx.developer_id, record::sha256_id("dev@example.com"));
    // Differs from a first run whose store could be saved: when the record is not persisted, no
    // previous id is reported.
    EXPECT_EQ(ctx.previous_developer_id, std::nullopt);
    // Error 17 is EEXIST on Linux. It is not a permission error, so it is logged as WARN, not as
    // DEBUG.
    EXPECT_THAT(logs(), HasSubstr("WARN nimbrel_endpoint_cli::publish: failed to persist identity store; developer_id "
                                  "will be recomputed on next scan error=File exists (os error 17) path=" +
                                  env_.store_path.string()));
}

// The permission cases need a real EACCES, so they run in a child that has
// dropped to an unprivileged user; its log goes to standard error.
class ResolutionUnprivileged : public Resolution {
protected:
    // The group goes first, because after the user id has changed the process may no longer change
    // its groups. Setting the real, effective and saved ids together leaves no way back. Status 3
    // tells a failed drop apart from a failed check, which ends with 1.
    void drop_privileges() {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(3);
    }
    // Hands the child's log to the parent on standard error; fails the child
    // when `ok` is false or a WARN was logged where none may be.
    [[noreturn]] void finish(bool ok, bool warn_allowed) {
        const std::string text = logs();
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
        // Comes after the log has been printed, so the parent can show it even when a forbidden
        // WARN turns the result into a failure.
        if (!warn_allowed && text.find(" WARN ") != std::string::npos) ok = false;
        // _exit skips destructors, so the fixture's members are not torn down in the child while
        // the parent still uses them; it does not flush stdio either, hence the fflush above.
        _exit(ok ? 0 : 1);
    }
};

TEST_F(ResolutionUnprivileged, UnwritableStoreDirectoryLogsDebugOnly) {
    // The fast style forks at EXPECT_EXIT itself, so the child inherits the files and settings
    // prepared up to that point.
    GTEST_FLAG_SET(death_test_style, "fast");
    own_git("user.email", "dev@example.com");
    fs::create_directories(root_ / "data");  // root-owned, 0755
    // The id must still be computed, with no previous id and no store left behind. The expected
    // text is a regular expression matched against the child's standard error, which is why its
    // parentheses are escaped.
    EXPECT_EXIT(
        {
            drop_privileges();
            const EbomContext ctx = run();
            finish(ctx.developer_id == record::sha256_id("dev@example.com") && !ctx.previous_developer_id &&
                       !fs::exists(env_.store_path),
                   false);
        },
        ::testing::ExitedWithCode(0),
        "DEBUG nimbrel_endpoint_cli::publish: identity store not writable \\(permission denied\\); "
        "developer_id will be recomputed on next scan path=");
}

TEST_F(ResolutionUnprivileged, CorruptStoreThatCannotBeMovedIsNotReplaced) {
    GTEST_FLAG_SET(death_test_style, "fast");
    own_git("user.email", "dev@example.com");
    write_file(env_.store_path, "{not json");
    // Keeps the file readable, so the load fails on its content and not on opening it. Moving it
    // aside needs write permission on the directory, which the child does not have.
    fs::permissions(env_.store_path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // A WARN is allowed here. The child checks that the broken text is still in place: when
    // archiving fails, the fresh id must not overwrite it.
    EXPECT_EXIT(
        {
            drop_privileges();
            const EbomContext ctx = run();
            finish(ctx.developer_id == record::sha256_id("dev@example.com") && !ctx.previous_developer_id &&
                       read_file(env_.store_path) == "{not json",
                   true);
        },
        ::testing::ExitedWithCode(0),
        "WARN nimbrel_endpoint_cli::publish: identity store unreadable AND archive failed; emitting fresh id "
        "without persistence reason=parse failed: [^\n]* error=Permission denied \\(os error 13\\) path=");
}
