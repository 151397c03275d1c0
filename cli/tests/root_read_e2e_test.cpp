// A root run reads every home as the home's owner and through descriptor
// chains. The built program runs as root in a private mount namespace with
// test users of its own (a bound passwd and group): whatever the users link
// or swap into a folder that only root may read never shows in the
// envelope or the log, and a home planted with huge manifests cannot drive
// the run's memory up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "identity/src/record.hpp"
#include "root_namespace.hpp"

namespace {

namespace fs = std::filesystem;
namespace record = nimbrel_endpoint_identity::record;
using nimbrel_test::read_file;
using nimbrel_test::TempDir;
using nimbrel_test::write_file;
using ordered = nlohmann::ordered_json;

// Test users with ids of their own, and a group that only bob belongs to.
constexpr uid_t kAlice = 47301;
constexpr uid_t kBob = 47302;
constexpr gid_t kShared = 47310;

// The identity stores' ids: one in the root-only folder, one in bob's home.
const std::string kVaultId(64, 'a');
const std::string kBobId(64, 'b');

void write_package(const fs::path& dir, const std::string& name, const std::string& version = "1.0.0") {
    write_file(dir / "package.json", "{\"name\": \"" + name + "\", \"version\": \"" + version + "\"}\n");
}

// The names of the components of one run of the envelope.
std::set<std::string> component_names(const ordered& envelope, const std::string& tool_id) {
    std::set<std::string> names;
    for (const auto& run : envelope["data"]["runs"]) {
        if (run["tool_id"] != tool_id) continue;
        for (const auto& c : run["components"]) names.insert(c["name"].get<std::string>());
    }
    return names;
}

// The paths where the node run saw the component `name`.
std::vector<std::string> node_paths(const ordered& envelope, const std::string& name) {
    std::vector<std::string> paths;
    for (const auto& run : envelope["data"]["runs"]) {
        if (run["tool_id"] != "node") continue;
        for (const auto& c : run["components"]) {
            if (c["name"] != name) continue;
            for (const auto& p : c["details"]["paths"]) paths.push_back(p.get<std::string>());
        }
    }
    return paths;
}

class RootRead : public ::testing::Test {
protected:
    void SetUp() override {
        NIMBREL_NEED_PRIVATE_NAMESPACE();
        fs::permissions(tree(), fs::perms(0755));
        fs::copy_file(NIMBREL_PROGRAM_PATH, program());
        fs::create_directories(tree() / "bin");
        fs::create_directories(tree() / "cwd");
        fs::create_directories(tree() / "roothome");
        fs::permissions(tree() / "roothome", fs::perms(0700));
        fs::create_directories(tree() / "home");
        for (const char* name : {"alice", "bob"}) {
            fs::create_directories(home(name));
            fs::permissions(home(name), fs::perms(0755));
        }
        auto user = [this](const std::string& name, unsigned id) {
            const std::string ids = std::to_string(id) + ":" + std::to_string(id);
            return name + ":x:" + ids + ":" + name + ":" + home(name).string() + ":/bin/sh\n";
        };
        write_file(tree() / "passwd", "root:x:0:0:root:/root:/bin/sh\n" + user("alice", kAlice) + user("bob", kBob));
        const std::string groups = "root:x:0:\nalice:x:" + std::to_string(kAlice) + ":\nbob:x:" + std::to_string(kBob) +
                                   ":\nshared:x:" + std::to_string(kShared) + ":bob\n";
        write_file(tree() / "group", groups);
        root_.binds = {{tree() / "passwd", "/etc/passwd"}, {tree() / "group", "/etc/group"}};
        // The program's own files and root's home: fresh in the namespace.
        root_.tmpfs.push_back("/root");
    }

    // The temporary tree everything of the test lies in.
    const fs::path& tree() const { return dir_.path(); }
    fs::path program() const { return tree() / "nimbrel-endpoint-cli"; }
    fs::path home(const std::string& user) const { return tree() / "home" / user; }

    // A shell command line that runs the program as root with a clean
    // environment of the tree (nothing on PATH but the tree's bin).
    std::string collect_line(const std::string& extra_args) const {
        return "cd " + (tree() / "cwd").string() + " && /usr/bin/env -i PATH=" + (tree() / "bin").string() +
               " HOME=" + (tree() / "roothome").string() + " LANG=C.UTF-8 NIMBREL_LOG=debug " + program().string() +
               " collect --dry-run" + extra_args;
    }

    nimbrel_test::NamespaceRun run(const std::string& script) const {
        return nimbrel_test::run_in_private_namespace(script, root_);
    }

    TempDir dir_{"nimbrel-root-read"};
    nimbrel_test::PrivateRoot root_;
};

// A racing user, alice, swaps her project folder for a link into a folder
// only root may read, and another project folder for a link into a folder
// anyone may read, as fast as she can, while root collects 24 times (every
// other run without the cache). Her other links lead into the root-only
// folder too: her ~/.npm-global, entries of her pnpm store, her identity
// store and her .npmrc. Nothing of that folder (every name in it holds
// "vault") may ever show, nor anything the walk reaches only through a link
// (the swapped-in public folder, the public pnpm entry); bob's ~/.npm-global,
// linked into a folder that his group may read, and his identity store do.
TEST_F(RootRead, NothingFromARootOnlyFolderWhateverTheUsersLinkOrSwap) {
    const fs::path vault = tree() / "vault";
    for (int i = 0; i < 200; ++i) {
        const std::string n = "vault-pkg-" + std::to_string(i);
        write_package(vault / "proj/node_modules" / n, n);
        if (i % 20 == 0) write_package(vault / "proj/node_modules" / n / "node_modules/vault-nested", "vault-nested");
    }
    // The same folder names as in alice's project, so that a path opened
    // again after a swap finds a manifest here.
    for (int i = 0; i < 10; ++i) {
        const std::string n = "alice-pkg-" + std::to_string(i);
        write_package(vault / "proj/node_modules" / n, "vault-" + n);
    }
    for (int i = 0; i < 20; ++i) {
        const std::string n = "scoped-" + std::to_string(i);
        write_package(vault / "proj/node_modules/@vault" / n, "@vault/" + n);
    }
    for (int i = 0; i < 10; ++i) {
        const std::string n = "vault-global-" + std::to_string(i);
        write_package(vault / "npm-global/lib/node_modules" / n, n);
    }
    write_package(vault / "pnpm-entry/node_modules/vault-pnpm", "vault-pnpm");
    write_package(vault / "pnpm-nm/vault-pnpm-nm", "vault-pnpm-nm");
    ASSERT_TRUE(
        record::save(record::IdentityRecord{1, kVaultId, "vault-developer", {}, std::nullopt}, vault / "identity.json")
            .ok());
    write_file(vault / "npmrc", "min-release-age=vault-value\n");
    fs::permissions(vault, fs::perms(0700));

    // Readable by anyone: a link into it from inside a pnpm store entry, or
    // swapped in for a project folder, is still not followed.
    write_package(tree() / "public/pnpm-entry/node_modules/public-pnpm", "public-pnpm");
    for (int i = 0; i < 10; ++i) {
        const std::string n = "alice-pkg-" + std::to_string(i);
        write_package(tree() / "public/proj/node_modules" / n, "public-swapped-" + std::to_string(i));
    }
    // Readable by the group "shared" only.
    write_package(tree() / "shared/npm-global/lib/node_modules/shared-global", "shared-global");
    nimbrel_test::chown_tree(tree() / "shared", 0, kShared);
    fs::permissions(tree() / "shared", fs::perms(0750));

    const fs::path alice = home("alice");
    for (int i = 0; i < 10; ++i) {
        const std::string n = "alice-pkg-" + std::to_string(i);
        write_package(alice / "proj/node_modules" / n, n);
    }
    fs::create_directory_symlink(vault / "proj", alice / "proj.link");
    for (int i = 0; i < 10; ++i) {
        const std::string n = "alice-pkg-" + std::to_string(i);
        write_package(alice / "proj2/node_modules" / n, n);
    }
    fs::create_directory_symlink(tree() / "public/proj", alice / "proj2.link");
    write_package(alice / "steady/node_modules/steady-a", "steady-a");
    write_package(alice / "steady/node_modules/@steady/b", "@steady/b");
    fs::create_directory_symlink(vault / "npm-global", alice / ".npm-global");
    const fs::path store = alice / "pnpmproj/node_modules/.pnpm";
    write_package(store / "pnpm-real@2.0.0/node_modules/pnpm-real", "pnpm-real", "2.0.0");
    fs::create_directory_symlink(".pnpm/pnpm-real@2.0.0/node_modules/pnpm-real",
                                 alice / "pnpmproj/node_modules/pnpm-real");
    fs::create_directory_symlink(vault / "pnpm-entry", store / "vault-pnpm@1.0.0");
    fs::create_directories(store / "vault-pnpm-nm@1.0.0");
    fs::create_directory_symlink(vault / "pnpm-nm", store / "vault-pnpm-nm@1.0.0/node_modules");
    fs::create_directory_symlink(tree() / "public/pnpm-entry", store / "public-pnpm@1.0.0");
    const fs::path alice_store = record::user_store_path_for_home(alice);
    fs::create_directories(alice_store.parent_path());
    fs::create_symlink(vault / "identity.json", alice_store);
    fs::create_symlink(vault / "npmrc", alice / ".npmrc");
    nimbrel_test::chown_tree(alice, kAlice, kAlice);

    const fs::path bob = home("bob");
    fs::create_directory_symlink(tree() / "shared/npm-global", bob / ".npm-global");
    ASSERT_TRUE(
        record::save(record::IdentityRecord{1, kBobId, "Bob", {}, std::nullopt}, record::user_store_path_for_home(bob))
            .ok());
    nimbrel_test::chown_tree(bob, kBob, kBob);

    // npm is there, for the release-cooldown check of each home's .npmrc.
    nimbrel_test::write_script(tree() / "bin/npm", "[ \"$1\" = --version ] && echo 11.10.0 && exit 0\nexit 1");
    const fs::path racer = tree() / "nimbrel-swap-racer";
    fs::copy_file(NIMBREL_SWAP_RACER_PATH, racer);
    fs::create_directories(tree() / "out");
    // Where the racing user says it is ready and is told to stop.
    const fs::path signals = tree() / "race";
    fs::create_directories(signals);
    nimbrel_test::chown_tree(signals, kAlice, kAlice);

    constexpr int kRuns = 24;
    const std::string t = tree().string();
    const std::string as_alice = "/usr/bin/setpriv --reuid=" + std::to_string(kAlice) +
                                 " --regid=" + std::to_string(kAlice) + " --clear-groups -- ";
    const std::string pairs = (alice / "proj").string() + " " + (alice / "proj.link").string() + " " +
                              (alice / "proj2").string() + " " + (alice / "proj2.link").string();
    std::string script = as_alice + racer.string() + " " + t + "/race/stop " + t + "/race/ready " + pairs;
    script += " >" + t + "/swaps 2>" + t + "/racer.err &\n";
    script += "racer=$!\n";
    script += "i=0; while [ ! -e " + t + "/race/ready ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n";
    script += "i=1; while [ $i -le " + std::to_string(kRuns) + " ]; do\n";
    script += "  extra=; [ $((i % 2)) -eq 1 ] && extra=--no-cache\n";
    script += "  (" + collect_line(" $extra") + ") >" + t + "/out/$i.json 2>" + t + "/out/$i.err\n";
    script += "  echo $? >" + t + "/out/$i.rc\n";
    script += "  i=$((i+1))\n";
    script += "done\n";
    script += "touch " + t + "/race/stop; wait $racer; echo $? >" + t + "/racer.rc\n";
    ASSERT_EQ(run(script).status, 0);

    EXPECT_EQ(read_file(tree() / "racer.rc"), "0\n") << read_file(tree() / "racer.err");
    const long swaps = std::atol(read_file(tree() / "swaps").c_str());
    EXPECT_GT(swaps, 1000) << "the racing user hardly ran";

    // How often the walk met each swapped project, under either of its names.
    std::map<std::string, int> met;
    for (int i = 1; i <= kRuns; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        const std::string out = read_file(tree() / "out" / (std::to_string(i) + ".json"));
        const std::string err = read_file(tree() / "out" / (std::to_string(i) + ".err"));
        ASSERT_EQ(read_file(tree() / "out" / (std::to_string(i) + ".rc")), "0\n") << err;
        // Where the folder's text shows, if it does.
        auto around = [](const std::string& text, std::size_t at) {
            return at == std::string::npos ? std::string() : text.substr(at < 300 ? 0 : at - 300, 600);
        };
        EXPECT_EQ(out.find("vault"), std::string::npos) << around(out, out.find("vault"));
        EXPECT_EQ(err.find("vault"), std::string::npos) << around(err, err.find("vault"));
        const ordered envelope = ordered::parse(out);
        EXPECT_EQ(envelope["context"]["developer_id"], kBobId);
        const std::set<std::string> node = component_names(envelope, "node");
        for (const char* name : {"steady-a", "@steady/b", "pnpm-real", "shared-global"})
            EXPECT_EQ(node.count(name), 1u) << name;
        EXPECT_EQ(node.count("public-pnpm"), 0u);
        for (const std::string& name : node) EXPECT_EQ(name.find("public-swapped"), std::string::npos) << name;
        for (const std::string& path : node_paths(envelope, "alice-pkg-0")) {
            for (const char* project : {"proj", "proj2"}) {
                if (path.rfind((alice / project).string() + "/", 0) == 0 ||
                    path.rfind((alice / project).string() + ".link/", 0) == 0)
                    ++met[project];
            }
        }
        if (node.count("alice-pkg-0") != 0) {
            for (int p = 1; p < 10; ++p) EXPECT_EQ(node.count("alice-pkg-" + std::to_string(p)), 1u);
        }
        // Alice's .npmrc leads into the folder: as alice it cannot be read.
        bool npmrc_alert = false;
        for (const auto& r : envelope["data"]["runs"]) {
            if (r["tool_id"] != "node_config") continue;
            for (const auto& a : r["alerts"]) {
                const std::string description = a["description"];
                if (description.find((alice / ".npmrc").string()) != std::string::npos) {
                    npmrc_alert = true;
                    EXPECT_NE(description.find("cannot be evaluated"), std::string::npos) << description;
                }
            }
        }
        EXPECT_TRUE(npmrc_alert);
    }
    // The walk met the real projects, in some runs at least.
    EXPECT_GT(met["proj"], 0);
    EXPECT_GT(met["proj2"], 0);
    std::cout << "root runs: " << kRuns << ", swap rounds: " << swaps
              << ", runs that met the swapped projects: " << met["proj"] << " and " << met["proj2"] << "\n";
}

// A home holding a 4 GiB sparse package.json, a 16 MiB manifest of small
// numbers, a 16 MiB npm-check-updates settings file of small numbers and 100
// ordinary projects: the peak resident memory of the whole root run stays
// under 100 MB.
TEST_F(RootRead, PlantedHugeManifestsKeepThePeakMemorySmall) {
    const fs::path alice = home("alice");
    const fs::path huge = alice / "big/node_modules/huge/package.json";
    fs::create_directories(huge.parent_path());
    {
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const char head[] = "{\"name\": \"huge\", \"version\": \"1.0.0\", \"data\": [";
        ASSERT_EQ(::write(fd, head, sizeof head - 1), static_cast<ssize_t>(sizeof head - 1));
        ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0);
        ::close(fd);
    }
    // Exactly 16 MiB, the cap: read, and their few members taken from the
    // parser's events.
    // A document of exactly 16 MiB: `members`, then an array of small numbers.
    auto sixteen_mib_of_numbers = [](const std::string& members) {
        constexpr std::size_t kSixteenMiB = std::size_t{16} << 20;
        std::string text = "{" + members + ", \"data\": [0";
        const std::string tail = "]}\n";
        text.reserve(kSixteenMiB);
        while (text.size() + 2 + tail.size() <= kSixteenMiB) text += ",7";
        while (text.size() + tail.size() < kSixteenMiB) text += ' ';
        text += tail;
        EXPECT_EQ(text.size(), kSixteenMiB);
        return text;
    };
    write_file(alice / "numbers/node_modules/numbers/package.json",
               sixteen_mib_of_numbers("\"name\": \"numbers\", \"version\": \"1.0.0\""));
    write_file(alice / ".ncurc.json", sixteen_mib_of_numbers("\"cooldown\": \"3\""));
    nimbrel_test::write_script(tree() / "bin/ncu", "[ \"$1\" = --version ] && echo 17.0.0 && exit 0\nexit 1");
    for (int i = 0; i < 100; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "p%03d", i);
        const fs::path nm = alice / name / "node_modules";
        write_package(nm / "left-pad", "left-pad", "1.3.0");
        write_package(nm / "@scope/shared", "@scope/shared", "2.0.0");
        write_package(nm / (std::string("app-") + name), std::string("app-") + name);
    }
    nimbrel_test::chown_tree(alice, kAlice, kAlice);

    const std::string t = tree().string();
    const auto ran = run("(" + collect_line("") + ") >" + t + "/out.json 2>" + t + "/err; echo $? >" + t + "/rc\n");
    ASSERT_EQ(ran.status, 0);
    ASSERT_EQ(read_file(tree() / "rc"), "0\n") << read_file(tree() / "err");
    const ordered envelope = ordered::parse(read_file(tree() / "out.json"));
    const std::set<std::string> node = component_names(envelope, "node");
    EXPECT_EQ(node.count("numbers"), 1u);
    EXPECT_EQ(node.count("huge"), 0u);  // past the cap: unreadable
    EXPECT_EQ(node.count("left-pad"), 1u);
    EXPECT_EQ(node.count("@scope/shared"), 1u);
    EXPECT_EQ(node.count("app-p000") + node.count("app-p099"), 2u);
    EXPECT_EQ(node.size(), 103u);
    // The settings file was read: its cooldown is too short.
    bool ncu_alert = false;
    for (const auto& r : envelope["data"]["runs"]) {
        if (r["tool_id"] != "node_config") continue;
        for (const auto& a : r["alerts"]) {
            const std::string description = a["description"];
            if (description.find((alice / ".ncurc.json").string()) == std::string::npos) continue;
            ncu_alert = true;
            EXPECT_NE(description.find("is set to 3"), std::string::npos) << description;
        }
    }
    EXPECT_TRUE(ncu_alert);

    const double peak_mb = static_cast<double>(ran.peak_rss_kib) * 1024 / 1e6;
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's shadow memory and quarantine come on top of the
    // program's own; a whole 4 GiB or 16 MiB document could still not fit.
    constexpr double kBoundMb = 400;
#else
    constexpr double kBoundMb = 100;
#endif
    EXPECT_GT(peak_mb, 0);
    EXPECT_LT(peak_mb, kBoundMb);
    RecordProperty("peak_rss_kib", static_cast<int>(ran.peak_rss_kib));
    std::cout << "peak resident memory of the root run: " << peak_mb << " MB (bound " << kBoundMb << " MB)\n";
}

}  // namespace
