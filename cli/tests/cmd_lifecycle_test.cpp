// The whole life of an installation: self-install --daemon, self-reconfigure,
// set-interval, self-update and self-uninstall on a temporary root tree; and
// the built program installing its daemon as root in a private mount
// namespace, also from the installed copy while another copy runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "cmd/install.hpp"
#include "cmd/reconfigure.hpp"
#include "cmd/set_interval.hpp"
#include "cmd/uninstall.hpp"
#include "cmd/units.hpp"
#include "cmd/update.hpp"
#include "cmd_fixture.hpp"
#include "fixtures.hpp"
#include "loopback.hpp"
#include "root_namespace.hpp"
#include "sandbox.hpp"
#include "utils/sha256.hpp"

namespace nimbrel_endpoint_cli::cmd {
namespace {

namespace fs = std::filesystem;
using nimbrel_cmd_test::Machine;
using nimbrel_cmd_test::tree;
using nimbrel_test::ResourceServer;
using nimbrel_test::read_file;
using nimbrel_test::ScopedEnv;
using nimbrel_test::TarEntry;
using nimbrel_test::TempDir;
using nimbrel_test::write_file;
using nimbrel_test::write_script;
using ::testing::ElementsAre;

const std::string kTessit = "#!/bin/sh\necho tessit 0.6.1\n";
const std::string kOsqueryd = "#!/bin/sh\necho osqueryi version 5.22.1\n";

// Puts the archive and its checksum list where a base URL ending in /tessit leads. The list line
// is digest, two spaces, file name, as sha256sum prints it, and the digest is taken from the
// archive just built, so the two always agree.
void serve_tessit(ResourceServer& server) {
    const std::string archive = nimbrel_test::make_tar_gz({{"tessit", kTessit, TarEntry::Kind::File, "", 0755}});
    server.put("/tessit/v0.6.1/tessit_Linux_x86_64.tar.gz", archive);
    server.put("/tessit/v0.6.1/tessit_0.6.1_checksums.txt", utils::sha256_hex(archive) + "  tessit_Linux_x86_64.tar.gz\n");
}

// Runs the five commands in order on one Machine, so each step works on the files the step before
// it left behind. The fake systemctl records calls across all steps, and the tree is compared at
// the end with its state before the first step.
TEST(Lifecycle, InstallReconfigureSetIntervalUpdateUninstall) {
    ResourceServer server(true);
    if (!server.usable()) GTEST_SKIP() << "no test certificate (openssl) or no loopback port";
    ScopedEnv env;
    nimbrel_test::use_loopback_only(env);

    Machine m;
    System sys = m.system();
    sys.tessit_base = server.base() + "/tessit";
    sys.osquery_base = server.base() + "/osquery";
    serve_tessit(server);
    const std::string osquery = nimbrel_test::make_tar_gz({{"opt/osquery/bin/osqueryd", kOsqueryd, TarEntry::Kind::File, "", 0755}});
    server.put("/osquery/5.22.1/osquery-5.22.1_1.linux_x86_64.tar.gz", osquery);
    const std::string osquery_digest = utils::sha256_hex(osquery);
    // The archive is made on the spot, so its digest must be handed over in System; a checksum
    // fixed for a real release could not match it.
    sys.osquery_checksums = {{install::OSQUERY_ASSET, osquery_digest}};
    const std::string release = "#!/bin/sh\necho nimbrel-endpoint-cli 1.4.1\n";
    // The version is offered in the x-amz-meta-version header, 1.4.1 here, and the two paths below
    // carry the same number. The .sha256 resource is a bare digest with no file name, unlike the
    // tessit list.
    server.put("/cdn/nimbrel-endpoint-cli/linux/x86_64/index/latest",
               ResourceServer::Resource{200, "", {{"x-amz-meta-version", "1.4.1"}}, {}, {}});
    server.put("/cdn/nimbrel-endpoint-cli/linux/x86_64/1.4.1/nimbrel-endpoint-cli", release);
    server.put("/cdn/nimbrel-endpoint-cli/linux/x86_64/1.4.1/nimbrel-endpoint-cli.sha256", utils::sha256_hex(release));

    // Must be taken before the first command, as the check after self-uninstall is measured
    // against it.
    const std::set<std::string> before = tree(m.root());
    const fs::path dir = m.system_bin();
    const fs::path program = dir / install::BINARY_NAME;
    // Checks both unit files after a step, and passes silently where systemd-analyze is missing.
    // Standard error must be empty as well, since a warning can come with status 0. verify.err is
    // removed so that it does not show up in the final tree comparison.
    auto verify = [&](const char* step) {
        if (!nimbrel_cmd_test::have_systemd_analyze()) return;
        auto v = nimbrel_cmd_test::systemd_verify({sys.service_file(), sys.timer_file()}, m.root() / "fakebin");
        EXPECT_EQ(v.status, 0) << step << ": " << v.err;
        EXPECT_EQ(v.err, "") << step;
        fs::remove(m.root() / "fakebin" / "verify.err");
    };

    SelfInstall install_options;
    install_options.daemon = true;
    install_options.interval = 3600;
    install_options.api_key = "key-1";
    install_options.endpoint = "https://one.example";
    // A failure here ends the test, because each later step needs the files that this one writes.
    ASSERT_TRUE(install::run_with(install_options, sys).ok()) << m.out;
    // The osquery archive holds opt/osquery/bin/osqueryd, but the installed name is osqueryi. Both
    // tools were fetched by this run, so each has a marker file beside it.
    EXPECT_EQ(tree(dir), (std::set<std::string>{"nimbrel-endpoint-cli", "tessit", ".nimbrel-managed-tessit", "osqueryi",
                                                ".nimbrel-managed-osqueryi"}));
    verify("self-install");

    SelfReconfigure reconfigure_options;
    reconfigure_options.api_key = "key-2";
    // In a unit file systemd reads % as the start of a specifier and $ as a variable, so this URL
    // only survives if it is escaped on writing and turned back by exec_start_words.
    reconfigure_options.endpoint = "https://two.example/%7E$x";
    ASSERT_TRUE(reconfigure::run_with(reconfigure_options, sys).ok()) << m.out;
    EXPECT_EQ(read_file(sys.env_file()), "NIMBREL_API_KEY=\"key-2\"\n");
    // Counting from 0, the words are the program, collect, --endpoint and then the URL, hence
    // index 3.
    EXPECT_EQ((*units::exec_start_words(read_file(sys.service_file())))[3], "https://two.example/%7E$x");
    verify("self-reconfigure");

    ASSERT_TRUE(set_interval::run_with(SetInterval{7200, {}, {}}, sys).ok());
    // The newlines on both sides make this match a whole line, so OnUnitActiveSec=72000 would not
    // pass.
    EXPECT_NE(read_file(sys.timer_file()).find("\nOnUnitActiveSec=7200\n"), std::string::npos);
    verify("set-interval");

    // self-update as the installed program.
    sys.current_exe = [program]() -> Result<fs::path> { return program; };
    ASSERT_TRUE(update::run_with_base_url(server.base() + "/cdn", std::nullopt, sys).ok()) << m.out;
    // The served 1.4.1 script must have replaced the installed program byte for byte.
    EXPECT_EQ(read_file(program), release);
    verify("self-update");

    // A run of the daemon left its log.
    write_file(m.log_dir() / "nimbrel-endpoint-run.log.2025-06-01", "log line\n");
    // The log file written above is not in the expected tree below, so self-uninstall has to
    // delete it while leaving its folder in place.
    ASSERT_TRUE(uninstall::run_with(SelfUninstall{}, sys).ok()) << m.out;

    std::set<std::string> after = tree(m.root());
    // This is the record kept by the fake systemctl, not something the commands left behind.
    after.erase("systemctl.calls");
    std::set<std::string> expected = before;
    // The folders that self-install created stay, and so does the log folder.
    expected.insert({"usr/", "usr/local/", "usr/local/bin/", "var/log/nimbrel-labs/"});
    EXPECT_EQ(after, expected);

    // ElementsAre fixes both order and number. There is no entry between set-interval and
    // self-uninstall, so self-update must not call systemctl at all.
    EXPECT_THAT(m.systemctl_calls(),
                ElementsAre("daemon-reload", "enable --now nimbrel-endpoint-run.timer",   // self-install
                            "daemon-reload", "restart nimbrel-endpoint-run.timer",        // self-reconfigure
                            "daemon-reload", "restart nimbrel-endpoint-run.timer",        // set-interval
                            "disable --now nimbrel-endpoint-run.timer", "daemon-reload")  // self-uninstall
    );
}

// ---------------------------------------------------------------------------
// As root, end to end, in a private mount namespace.

TEST(RootEndToEnd, DaemonInstallFromTheInstalledCopyWhileAnotherCopyRuns) {
    NIMBREL_NEED_PRIVATE_NAMESPACE();
    ResourceServer server(true);
    if (!server.usable()) GTEST_SKIP() << "no test certificate (openssl) or no loopback port";
    serve_tessit(server);

    TempDir t("nimbrel-root-e2e");
    const fs::path T = t.path();
    const fs::path dir = T / "prefix";
    const fs::path program = T / "nimbrel-endpoint-cli";
    fs::copy_file(NIMBREL_PROGRAM_PATH, program);
    write_script(dir / "osqueryi", "echo osqueryi version 5.22.1");
    // systemctl records its calls. The first call made while the file
    // "slow" exists takes it away, says so ("held") and waits for "release",
    // holding its caller.
    const std::string slow = (T / "slow").string(), held = (T / "held").string(), release = (T / "release").string();
    write_script(T / "bin" / "systemctl",
                 "echo \"$*\" >> " + (T / "calls").string() + "\necho ${NIMBREL_API_KEY-unset} >> " +
                     (T / "keys").string() + "\nif [ -e " + slow + " ]; then rm -f " + slow +
                     "; touch " + held + "; i=0; while [ ! -e " + release + " ] && [ $i -lt 600 ]; do sleep 0.1; " +
                     "i=$((i+1)); done; fi\nexit 0");
    write_file(T / "passwd", "root:x:0:0:root:/root:/bin/sh\nalice:x:1500:1500:Alice:/home/alice:/bin/sh\n");
    const bool real_unit_before = fs::exists("/etc/systemd/system/nimbrel-endpoint-run.service");

    const std::string cmd = "self-install --daemon --interval 3600 --prefix " + dir.string();
    const std::string t_ = T.string();
    nimbrel_test::PrivateRoot root;
    root.binds = {{T / "passwd", "/etc/passwd"}};
    const std::string script =
        "export PATH=" + t_ + "/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root NIMBREL_API_KEY=e2e-key NIMBREL_LOG=info\n"
        "export SSL_CERT_FILE=" + server.cert_file().string() + " NIMBREL_TESSIT_URL=" + server.base() + "/tessit\n"
        "unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY\n"
        + program.string() + " " + cmd + " >" + t_ + "/out1 2>" + t_ + "/err1; echo $? >" + t_ + "/rc1\n"
        "cp /etc/systemd/system/nimbrel-endpoint-run.service " + t_ + "/service\n"
        "stat -c %a /var/log/nimbrel-labs /etc/systemd/system/nimbrel-endpoint-run.env >" + t_ + "/modes\n"
        "touch " + t_ + "/slow\n"
        + dir.string() + "/nimbrel-endpoint-cli " + cmd + " >" + t_ + "/out2 2>" + t_ + "/err2 & bg=$!\n"
        "i=0; while [ ! -e " + t_ + "/held ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
        + dir.string() + "/nimbrel-endpoint-cli " + cmd + " >" + t_ + "/out3 2>" + t_ + "/err3; echo $? >" + t_ + "/rc3\n"
        "touch " + t_ + "/release\n"
        "wait $bg; echo $? >" + t_ + "/rc2\n"
        + dir.string() + "/nimbrel-endpoint-cli --version >" + t_ + "/version\n"
        "/usr/bin/systemd-analyze verify --man=no /etc/systemd/system/nimbrel-endpoint-run.service "
        "/etc/systemd/system/nimbrel-endpoint-run.timer >/dev/null 2>" + t_ + "/verify.err; echo $? >" + t_ + "/verify.rc\n"
        "ls /etc/systemd/system >" + t_ + "/units\n"
        "cp /etc/systemd/system/nimbrel-endpoint-run.env " + t_ + "/env\n";
    ASSERT_EQ(nimbrel_test::run_in_private_namespace(script, root).status, 0);

    EXPECT_EQ(read_file(T / "rc1"), "0\n") << read_file(T / "err1");
    EXPECT_EQ(read_file(T / "rc2"), "0\n") << read_file(T / "err2");
    EXPECT_EQ(read_file(T / "rc3"), "0\n") << read_file(T / "err3");
    EXPECT_TRUE(fs::exists(T / "held")) << "the other copy never reached systemctl";
    EXPECT_EQ(read_file(T / "version"), "nimbrel-endpoint-cli 1.4.0\n");
    EXPECT_EQ(read_file(dir / "nimbrel-endpoint-cli"), read_file(program));
    EXPECT_EQ(read_file(dir / "tessit"), kTessit);
    EXPECT_TRUE(fs::exists(dir / ".nimbrel-managed-tessit"));
    EXPECT_FALSE(fs::exists(dir / ".nimbrel-managed-osqueryi"));
    EXPECT_THAT(read_file(T / "out1"), ::testing::HasSubstr("osqueryi 5.22.1 already installed at " +
                                                            (dir / "osqueryi").string() + "\n"));
    EXPECT_THAT(read_file(T / "out3"), ::testing::HasSubstr("Daemon installed and started (interval: 3600s).\n"));
    EXPECT_EQ(read_file(T / "modes"), "750\n600\n");
    EXPECT_EQ(read_file(T / "units"),
              "nimbrel-endpoint-run.env\nnimbrel-endpoint-run.service\nnimbrel-endpoint-run.timer\n");
    EXPECT_THAT(read_file(T / "service"),
                ::testing::HasSubstr("ExecStart=\"" + dir.string() + "/nimbrel-endpoint-cli\" collect --endpoint \"" +
                                     production_api_url() + "\" --tessit-path \"" + dir.string() + "/tessit\"\n"));
    EXPECT_EQ(read_file(T / "verify.rc"), "0\n") << read_file(T / "verify.err");
    EXPECT_EQ(read_file(T / "verify.err"), "");
    EXPECT_EQ(read_file(T / "calls"), std::string("daemon-reload\nenable --now nimbrel-endpoint-run.timer\n") +
                                          "daemon-reload\ndaemon-reload\nenable --now nimbrel-endpoint-run.timer\n" +
                                          "enable --now nimbrel-endpoint-run.timer\n");
    // The key reached the environment file, never a child.
    EXPECT_EQ(read_file(T / "env"), "NIMBREL_API_KEY=\"e2e-key\"\n");
    EXPECT_EQ(read_file(T / "keys"), "unset\nunset\nunset\nunset\nunset\nunset\n");
    // The machine's own unit directory was never touched.
    EXPECT_EQ(fs::exists("/etc/systemd/system/nimbrel-endpoint-run.service"), real_unit_before);
    EXPECT_EQ(tree(dir), (std::set<std::string>{"nimbrel-endpoint-cli", "tessit", ".nimbrel-managed-tessit", "osqueryi"}));
}


// ---------------------------------------------------------------------------
// The built program, as an unprivileged user in a temporary tree.

namespace e2e {

using nimbrel_test::ProgramSandbox;
using nimbrel_test::Ran;

TEST(UnprivilegedEndToEnd, CommandsRunThroughTheProgram) {
    ProgramSandbox box;
    if (!box.usable()) GTEST_SKIP() << "running as root and setpriv is not available";
    const fs::path bin_dir = box.home() / ".local" / "bin";

    // Without --prefix the program goes to .local/bin in the user's home, and --skip-deps leaves
    // out tessit and osqueryi.
    Ran install = box.run({"self-install", "--skip-deps"});
    ASSERT_EQ(install.status, 0) << install.err;
    EXPECT_EQ(install.out, "Installed to: " + (bin_dir / "nimbrel-endpoint-cli").string() +
                               "\n\nAdd the following to your shell profile to put the binary on your PATH:\n"
                               "  export PATH='" + bin_dir.string() + "':\"$PATH\"\n");
    EXPECT_EQ(read_file(bin_dir / "nimbrel-endpoint-cli"), read_file(NIMBREL_PROGRAM_PATH));

    // The daemon's files in the user's tree, edited through the hidden paths.
    const fs::path timer = box.home() / "units" / "nimbrel-endpoint-run.timer";
    const fs::path env = box.home() / "units" / "nimbrel-endpoint-run.env";
    const fs::path service = box.home() / "units" / "nimbrel-endpoint-run.service";
    write_file(timer, units::timer_text(600));
    write_file(env, "NIMBREL_API_KEY=\"old\"\n");
    // One ExecStart line is enough for this edit. The /x/ path is made up, so the check below also
    // shows that only the endpoint is changed.
    write_file(service, "ExecStart=\"/x/nimbrel-endpoint-cli\" collect --endpoint \"https://old\"\n");
    // Comes after the writes so that it covers all three files, which the program must be able to
    // change as the sandbox's user.
    box.hand_over(box.home() / "units");
    box.write_script("systemctl", "#!/bin/sh\necho \"$*\" >> " + (box.home() / "calls").string() + "\n");

    Ran interval = box.run({"set-interval", "900", "--timer-path", timer.string()});
    ASSERT_EQ(interval.status, 0) << interval.err;
    EXPECT_EQ(interval.out, "Interval updated to 900s and daemon reloaded.\n");
    EXPECT_EQ(read_file(timer), units::timer_text(900));

    // A refused interval must not reach systemctl either: the call list checked below holds only
    // the pairs from the 900 second change and from self-reconfigure.
    Ran zero = box.run({"set-interval", "0", "--timer-path", timer.string()});
    EXPECT_EQ(zero.status, 1);
    EXPECT_EQ(zero.err, "error: interval must be at least 1 second\n");

    Ran reconfigure = box.run({"self-reconfigure", "--endpoint", "https://new", "--env-file", env.string(),
                               "--service-file", service.string()},
                              {{"NIMBREL_API_KEY", "new-key"}});
    ASSERT_EQ(reconfigure.status, 0) << reconfigure.err;
    EXPECT_EQ(read_file(env), "NIMBREL_API_KEY=\"new-key\"\n");
    EXPECT_EQ(read_file(service), "ExecStart=\"/x/nimbrel-endpoint-cli\" collect --endpoint \"https://new\"\n");
    EXPECT_EQ(read_file(box.home() / "calls"),
              "daemon-reload\nrestart nimbrel-endpoint-run.timer\ndaemon-reload\nrestart nimbrel-endpoint-run.timer\n");

    // Nothing is expected to listen on port 1, so the fetch fails. That must still end with status
    // 0, with a message and no policy file written.
    Ran sync = box.run({"policy-sync", "--api-url", "http://127.0.0.1:1"},
                       {{"NIMBREL_API_KEY", "k"}, {"NIMBREL_INSTALL_DIR", (box.home() / "nl").string()}});
    EXPECT_EQ(sync.status, 0) << sync.err;
    EXPECT_THAT(sync.err, ::testing::HasSubstr("policy sync: failed to fetch endpoint policy; no action taken"));
    EXPECT_FALSE(fs::exists(box.home() / "nl" / "corvane_policy.json"));

    Ran uninstall = box.run({"self-uninstall", "--prefix", bin_dir.string()});
    ASSERT_EQ(uninstall.status, 0) << uninstall.err;
    // The whole output is compared: with --skip-deps no tools were installed, so the program is
    // the only thing reported as removed.
    EXPECT_EQ(uninstall.out, "Removed: " + (bin_dir / "nimbrel-endpoint-cli").string() + "\n");
    EXPECT_FALSE(fs::exists(bin_dir / "nimbrel-endpoint-cli"));
}

}  // namespace e2e

}  // namespace
}  // namespace nimbrel_endpoint_cli::cmd
