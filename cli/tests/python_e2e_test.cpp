// The "python" probe end to end: the built program, run as an unprivileged
// user with Debian's pip3 and python3 on its PATH, over a home holding real
// virtual environments, bad settings files that must not stop the run, and
// a sysconfig.py in the working directory that must never be imported.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures.hpp"
#include "python_envs.hpp"
#include "sandbox.hpp"
#include "utils/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nimbrel_test::ProgramSandbox;
using nimbrel_test::PythonEnvs;
using nimbrel_test::Ran;
using nimbrel_test::write_file;
using json = nlohmann::json;

namespace {

const std::string kSite = "lib/python3.11/site-packages";

// name, version -> the paths of the components of the "python" run.
using Found = std::map<std::pair<std::string, std::string>, std::set<std::string>>;

Found python_run(const Ran& r) {
    Found out;
    const json envelope = json::parse(r.out);
    for (const auto& run : envelope["data"]["runs"]) {
        if (run["tool_id"] != "python") continue;
        for (const auto& c : run["components"]) {
            std::set<std::string> paths;
            if (c["details"].contains("paths"))
                for (const auto& p : c["details"]["paths"]) paths.insert(p.get<std::string>());
            EXPECT_EQ(c["namespace"], "pypi");
            out[{c["name"].get<std::string>(), c.value("version", std::string())}] = std::move(paths);
        }
    }
    return out;
}

std::string output_of(const char* program, std::vector<std::string> args) {
    nimbrel_endpoint_cli::utils::Command c{fs::path(program)};
    c.args = std::move(args);
    c.current_dir("/");
    auto r = nimbrel_endpoint_cli::utils::run_with_timeout(std::move(c), 60s);
    return r.ok() && r->status.success() ? r->stdout_bytes : std::string();
}

}  // namespace

TEST(PythonE2E, RealEnvironmentsMachinePackagesAndBadFiles) {
    PythonEnvs py;
    NIMBREL_REQUIRE_PYTHON(py);
    ProgramSandbox box;
    if (!box.usable()) GTEST_SKIP() << "running as root without setpriv";
    const fs::path h = box.home();
    const fs::path venv = h / "app/.venv";
    const fs::path pipx = h / ".local/pipx/venvs/tool";
    for (const auto& [env, dist] : std::vector<std::pair<fs::path, nimbrel_test::Dist>>{
             {venv, {"Foo_Bar", "1.0+local"}}, {pipx, {"pipx_tool", "2.0"}}}) {
        auto r = py.venv(env);
        ASSERT_TRUE(r.ok) << r.err;
        r = py.install(env, {dist});
        ASSERT_TRUE(r.ok) << r.err;
    }
    // Bad input: a METADATA that is a FIFO, a .condarc that is a FIFO and
    // one that is /dev/zero behind a link, a Poetry settings file that is a
    // FIFO, a pyvenv.cfg that is a link.
    const fs::path bad_env = h / "bad/.venv";
    write_file(bad_env / "pyvenv.cfg", "");
    fs::create_directories(bad_env / kSite / "fifo-1.0.dist-info");
    ASSERT_EQ(::mkfifo((bad_env / kSite / "fifo-1.0.dist-info/METADATA").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((h / ".condarc").c_str(), 0644), 0);
    fs::create_directories(h / ".conda");
    fs::create_symlink("/dev/zero", h / ".conda/.condarc");
    fs::create_directories(h / ".config/pypoetry");
    ASSERT_EQ(::mkfifo((h / ".config/pypoetry/config.toml").c_str(), 0644), 0);
    fs::create_directories(h / "linkcfg/lib/python3.11/site-packages/hidden-1.0.dist-info");
    write_file(h / "linkcfg/lib/python3.11/site-packages/hidden-1.0.dist-info/METADATA", "Name: hidden\nVersion: 1\n");
    fs::create_symlink(venv / "pyvenv.cfg", h / "linkcfg/pyvenv.cfg");
    // A module the interpreter would import from its working directory.
    const fs::path marker = box.root() / "planted-module-ran";
    write_file(h / "sysconfig.py", "open(" + json(marker.string()).dump() + ", 'w').write('ran')\nraise SystemExit(3)\n");
    fs::create_symlink(nimbrel_test::kSystemPip, box.bin() / "pip3");
    fs::create_symlink(nimbrel_test::kSystemPython, box.bin() / "python3");
    box.hand_over(h);
    ::chmod(box.root().c_str(), 0777);  // where the planted module would write

    const auto start = std::chrono::steady_clock::now();
    Ran first = box.run({"collect", "--dry-run", "--probe", "python"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_FALSE(fs::exists(marker)) << "python3 ran with the caller's working directory";

    // The machine's packages: Debian's pip3 listing, with the purelib folder.
    std::string purelib = output_of(nimbrel_test::kSystemPython,
                                    {"-c", "import sysconfig,sys;sys.stdout.write(sysconfig.get_paths()['purelib'])"});
    ASSERT_FALSE(purelib.empty());
    auto listed = PythonEnvs::parse_listing(output_of(nimbrel_test::kSystemPip, {"list", "--format=json"}));
    ASSERT_TRUE(listed.has_value());
    const Found found = python_run(first);
    Found want;
    for (const auto& nv : *listed) want[nv].insert(purelib);
    want[{"Foo_Bar", "1.0+local"}].insert((venv / kSite).string());
    want[{"pipx_tool", "2.0"}].insert((pipx / kSite).string());
    EXPECT_EQ(found, want);

    // A second run over unchanged environments gives the same components;
    // an installed distribution shows in the next one.
    Ran second = box.run({"collect", "--dry-run", "--probe", "python"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(python_run(second), found);
    auto r = py.install(venv, {{"late_arrival", "0.1"}});
    ASSERT_TRUE(r.ok) << r.err;
    box.hand_over(h);
    Ran third = box.run({"collect", "--dry-run", "--probe", "python"});
    ASSERT_EQ(third.status, 0) << third.err;
    want[{"late_arrival", "0.1"}].insert((venv / kSite).string());
    EXPECT_EQ(python_run(third), want);
    EXPECT_FALSE(fs::exists(marker));
}
