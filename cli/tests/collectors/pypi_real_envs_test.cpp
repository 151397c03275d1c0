// The Python collectors on real environments that the tests make with
// Debian's Python (/usr/bin/python3 -m venv, distributions built here as
// wheels and installed offline by pip, a legacy setuptools install that
// leaves an egg-info folder), and the machine-wide path through Debian's
// own pip3.
//
// How results are compared: for every site-packages folder, the set of
// (name, version) that `/usr/bin/python3 -m pip list --path DIR --format
// json` reports, less its egg-info distributions (which the collectors skip
// and which must not appear), equals the set of components whose paths hold
// that folder, and each component's package URL is the pypi URL of its name
// and version.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cache/sqlite.hpp"
#include "collectors/pypi.hpp"
#include "log.hpp"
#include "utils/process.hpp"
#include "fixtures.hpp"
#include "python_envs.hpp"

namespace fs = std::filesystem;
using namespace nimbrel_endpoint_cli;
using namespace std::chrono_literals;
using collectors::Component;
namespace pypi = collectors::pypi;

using nimbrel_test::Dist;
using nimbrel_test::LogCapture;
using nimbrel_test::NameVersions;
using nimbrel_test::PythonEnvs;
using nimbrel_test::TempDir;
using nimbrel_test::write_file;

namespace {

const std::string kSite = "lib/python3.11/site-packages";

// The pypi package URL written out independently of the code under test:
// names here are ASCII, so lower-casing is ASCII's; "+" in a version is
// percent-encoded.
std::string expected_purl(const std::string& name, const std::string& version) {
    std::string out = "pkg:pypi/";
    for (char c : name) out += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out += '@';
    for (char c : version) {
        if (c == '+') out += "%2B";
        else out += c;
    }
    return out;
}

const std::vector<std::string>& paths_of(const Component& c) {
    return std::get<collectors::PackageDetails>(*c.details).paths;
}

// The (name, version) of the components whose paths hold `site`.
NameVersions components_in(const std::vector<Component>& components, const fs::path& site) {
    NameVersions out;
    for (const Component& c : components) {
        const auto& paths = paths_of(c);
        if (std::find(paths.begin(), paths.end(), site.string()) != paths.end()) out.emplace(c.name, c.version);
    }
    return out;
}

// Runs the setups at once (each a pip or venv run of its own) and checks
// that each succeeded.
void run_all(const std::vector<std::function<PythonEnvs::Ran()>>& steps) {
    std::vector<std::future<PythonEnvs::Ran>> running;
    for (const auto& step : steps) running.push_back(std::async(std::launch::async, step));
    for (auto& r : running) {
        PythonEnvs::Ran ran = r.get();
        ASSERT_TRUE(ran.ok) << ran.err.substr(0, 2000);
    }
}

// Every (site, components) pair agrees with pip, and every package URL is
// the pypi URL of its name and version.
void expect_matches_pip(const PythonEnvs& py, const std::vector<Component>& found, const std::vector<fs::path>& sites) {
    for (const Component& c : found) EXPECT_EQ(c.purl, expected_purl(c.name, c.version)) << c.name;
    for (const fs::path& site : sites) {
        auto listed = py.pip_list_without_eggs(site);
        ASSERT_TRUE(listed.has_value()) << site;
        EXPECT_FALSE(listed->empty()) << site;
        EXPECT_EQ(components_in(found, site), *listed) << site;
    }
}

std::vector<Component> user_and_projects(const collectors::Context& context, const fs::path& home) {
    auto user = pypi::PypiUserScopedCollector(context, home).collect();
    auto project = pypi::PypiProjectCollector(context, home).collect();
    EXPECT_TRUE(user.ok() && project.ok());
    std::vector<Component> all = std::move(user).value();
    for (Component& c : project.value()) all.push_back(std::move(c));
    return all;
}

}  // namespace

TEST(PypiRealEnvs, EverySitePackagesFolderMatchesPipList) {
    PythonEnvs py;
    NIMBREL_REQUIRE_PYTHON(py);
    TempDir t;
    const fs::path h = t.path() / "home";
    const fs::path full = h / "proj/.venv";                // python3 -m venv: its own pip and setuptools
    const fs::path nested = h / "work/team/app/.venv";     // a venv nested in a project
    const fs::path inner = nested / "tools/inner-venv";    // an environment inside an environment
    const fs::path system = h / "sysproj/venv";            // --system-site-packages
    const fs::path windows = h / "winproj/env";            // also a Lib/site-packages
    const fs::path pipx = h / ".local/pipx/venvs/tool";    // found by both collectors
    run_all({
        [&] {
            auto r = py.venv(full, /*with_pip=*/true);
            if (!r.ok) return r;
            r = py.install(full, {{"Foo_Bar", "1.0+local.1"}, {"zope.interface", "5.0"}});
            if (!r.ok) return r;
            return py.install_egg(full, {"Egg_Thing", "2.0"});
        },
        [&] {
            auto r = py.venv(nested);
            if (!r.ok) return r;
            r = py.install(nested, {{"Nested_Pkg", "0.1"}, {"requests", "2.31.0"}});
            if (!r.ok) return r;
            r = py.venv(inner);
            if (!r.ok) return r;
            return py.install(inner, {{"Hidden_Inner", "9.9"}});
        },
        [&] {
            auto r = py.venv(system, false, /*system_site_packages=*/true);
            if (!r.ok) return r;
            return py.install(system, {{"sys_child", "1.0"}});
        },
        [&] {
            auto r = py.venv(windows);
            if (!r.ok) return r;
            r = py.install(windows, {{"posix_side", "1.0"}});
            if (!r.ok) return r;
            return py.install_target(windows / "Lib/site-packages", {{"win_side", "3.0"}, {"requests", "2.31.0"}});
        },
        [&] {
            auto r = py.venv(pipx);
            if (!r.ok) return r;
            return py.install(pipx, {{"pipx_tool", "1.0"}});
        },
    });
    ASSERT_TRUE(fs::is_directory(full / kSite / "Egg_Thing-2.0-py3.11.egg-info") ||
                fs::is_directory(full / kSite / "Egg_Thing-2.0.egg-info"))
        << "the legacy install leaves an egg-info folder";

    const std::vector<Component> found = user_and_projects(collectors::Context{}, h);
    expect_matches_pip(py, found,
                       {full / kSite, nested / kSite, system / kSite, windows / kSite, windows / "Lib/site-packages",
                        pipx / kSite});
    for (const Component& c : found) {
        EXPECT_NE(c.name, "Hidden_Inner") << "no environment inside an environment";
        EXPECT_EQ(c.name.find("Egg"), std::string::npos) << "egg-info is skipped";
        // The project collector merges what several environments hold (as
        // requests here): each folder once.
        const auto& paths = paths_of(c);
        EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size()) << c.name;
    }
    // pip and setuptools of the full venv, and nothing of the machine's own
    // site-packages through the --system-site-packages one.
    std::set<std::string> full_names;
    for (const auto& [name, version] : components_in(found, full / kSite)) full_names.insert(name);
    EXPECT_TRUE(full_names.count("pip") && full_names.count("setuptools")) << "the venv's own pip and setuptools";
    EXPECT_EQ(components_in(found, system / kSite), (NameVersions{{"sys_child", "1.0"}}));
    // lib before Lib within one environment.
    std::vector<std::string> windows_order;
    for (const Component& c : found)
        if (c.name == "posix_side" || c.name == "win_side") windows_order.push_back(c.name);
    EXPECT_EQ(windows_order, (std::vector<std::string>{"posix_side", "win_side"}));
    // pipx's environment is seen by both collectors, under the same path.
    std::size_t pipx_seen = 0;
    for (const Component& c : found) pipx_seen += c.name == "pipx_tool";
    EXPECT_EQ(pipx_seen, 2u);
}

TEST(PypiRealEnvs, MachinePackagesThroughDebianPip3) {
    PythonEnvs py;
    NIMBREL_REQUIRE_PYTHON(py);
    if (!fs::exists(nimbrel_test::kSystemPip)) {
        if (nimbrel_test::running_in_ci()) FAIL() << nimbrel_test::kPythonMissing;
        GTEST_SKIP() << nimbrel_test::kPythonMissing;
    }
    // A PATH of Debian's tools only (root's PATH here starts with a pyenv shim).
    TempDir t;
    const fs::path bin = t.path() / "bin";
    fs::create_directories(bin);
    fs::create_symlink(nimbrel_test::kSystemPip, bin / "pip3");
    fs::create_symlink(nimbrel_test::kSystemPython, bin / "python3");
    collectors::Context context;
    context.path = bin.string();
    auto found = pypi::PypiCollector(context).collect();
    ASSERT_TRUE(found.ok());

    // What Debian's pip3 lists, run the same way (from "/").
    auto run = [](const char* program, std::vector<std::string> args) {
        utils::Command c{fs::path(program)};
        c.args = std::move(args);
        c.current_dir("/");
        auto r = utils::run_with_timeout(std::move(c), 60s);
        EXPECT_TRUE(r.ok() && r->status.success());
        return r.ok() ? r->stdout_bytes : std::string();
    };
    auto listed = PythonEnvs::parse_listing(run(nimbrel_test::kSystemPip, {"list", "--format=json"}));
    ASSERT_TRUE(listed.has_value());
    ASSERT_FALSE(listed->empty());
    std::multiset<std::pair<std::string, std::string>> want(listed->begin(), listed->end());
    std::multiset<std::pair<std::string, std::string>> got;
    for (const Component& c : *found) got.emplace(c.name, c.version);
    EXPECT_EQ(got, want);

    const std::string purelib =
        run(nimbrel_test::kSystemPython, {"-c", "import sysconfig;print(sysconfig.get_paths()['purelib'])"});
    ASSERT_FALSE(purelib.empty());
    for (const Component& c : *found) {
        EXPECT_EQ(paths_of(c), (std::vector<std::string>{purelib.substr(0, purelib.size() - 1)})) << c.name;
        EXPECT_EQ(c.purl, pypi::pypi_purl(c.name, c.version));
    }
}

TEST(PypiRealEnvs, EveryPerUserLocationInOrder) {
    PythonEnvs py;
    NIMBREL_REQUIRE_PYTHON(py);
    TempDir t;
    const fs::path h = t.path() / "home";
    const fs::path outside = t.path() / "outside";
    // The environments, in the order the search reports them; each holds
    // its own distribution. Both pyenv versions are listed, in listing order.
    struct Location {
        fs::path env;   // made with python3 -m venv (none: a plain folder, pip --target)
        fs::path site;  // its site-packages
    };
    std::vector<Location> in_order;
    auto venv_at = [&](const fs::path& env) { in_order.push_back({env, env / kSite}); };
    std::vector<fs::path> pyenv = {h / ".pyenv/versions/3.11.9", h / ".pyenv/versions/3.12.4"};
    for (const auto& v : pyenv) fs::create_directories(v);
    std::vector<fs::path> listed;
    for (const auto& e : fs::directory_iterator(h / ".pyenv/versions")) listed.push_back(e.path());
    for (const auto& v : listed) venv_at(v);
    venv_at(h / ".pyenv/versions/3.12.4/envs/proj");
    venv_at(h / ".asdf/installs/python/3.11.9");
    venv_at(h / ".rye/py/cpython@3.12.1/install");
    venv_at(h / ".local/share/uv/python/cpython-3.12.4-linux-x86_64-gnu");
    venv_at(h / ".local/share/uv/tools/ruff");
    venv_at(h / ".local/pipx/venvs/black");
    in_order.push_back({fs::path(), h / ".local" / kSite});  // the user site
    venv_at(h / "miniconda3");
    venv_at(h / "miniconda3/envs/m1");
    venv_at(h / "anaconda3");
    venv_at(h / "mambaforge/envs/mf1");
    venv_at(h / "miniforge3");
    venv_at(h / "conda-envs/c1");
    venv_at(outside / "conda/c2");
    venv_at(h / ".cache/pypoetry/virtualenvs/app-AbCd1234-py3.11");
    venv_at(h / "poetry-cache/venvs/app2-EfGh5678-py3.11");
    write_file(h / ".condarc", "envs_dirs:\n  - ~/conda-envs\n  - ~/linked-envs\n  - " + (outside / "conda").string() + "\n");
    write_file(h / ".config/pypoetry/config.toml",
               "cache-dir = \"poetry-cache\"\n[virtualenvs]\npath = \"{cache-dir}/venvs\"\n");

    std::vector<std::function<PythonEnvs::Ran()>> steps;
    for (std::size_t i = 0; i < in_order.size(); ++i) {
        const Location loc = in_order[i];
        const Dist d{"loc_" + std::to_string(100 + i), "1.0"};
        steps.push_back([&py, loc, d] {
            if (loc.env.empty()) return py.install_target(loc.site, {d});
            auto r = py.venv(loc.env);
            if (!r.ok) return r;
            return py.install(loc.env, {d});
        });
    }
    // Links the search does not follow: a pyenv version that is a link to
    // an environment, a pipx environment that is a link, a .condarc entry
    // that is a link.
    const fs::path stray = outside / "stray-venv";
    steps.push_back([&] {
        auto r = py.venv(stray);
        if (!r.ok) return r;
        return py.install(stray, {{"stray", "1.0"}});
    });
    run_all(steps);
    fs::create_directory_symlink(stray, h / ".pyenv/versions/linked");
    fs::create_directory_symlink(stray, h / ".local/pipx/venvs/linked");
    fs::create_directory_symlink(outside / "conda", h / "linked-envs");

    std::vector<fs::path> want;
    for (const Location& loc : in_order) want.push_back(loc.site);
    EXPECT_EQ(pypi::collect_unix_site_packages(utils::Dir::open(h, utils::Links::Follow).value()), want);

    auto found = pypi::PypiUserScopedCollector(collectors::Context{}, h).collect();
    ASSERT_TRUE(found.ok());
    std::vector<std::string> names, expected_names;
    for (const Component& c : *found) names.push_back(c.name);
    for (std::size_t i = 0; i < in_order.size(); ++i) expected_names.push_back("loc_" + std::to_string(100 + i));
    EXPECT_EQ(names, expected_names);
    expect_matches_pip(py, *found, want);
}

TEST(PypiRealEnvs, UnchangedEnvironmentsComeFromTheScanCache) {
    PythonEnvs py;
    NIMBREL_REQUIRE_PYTHON(py);
    TempDir t;
    const fs::path h = t.path() / "home";
    const fs::path venv = h / "proj/.venv";
    const fs::path pipx = h / ".local/pipx/venvs/tool";
    run_all({
        [&] {
            auto r = py.venv(venv);
            return r.ok ? py.install(venv, {{"alpha", "1.0"}}) : r;
        },
        [&] {
            auto r = py.venv(pipx);
            return r.ok ? py.install(pipx, {{"beta", "2.0"}}) : r;
        },
    });
    auto opened = cache::SqliteCache::open(t.path() / "cache" / "scan-cache.db");
    ASSERT_TRUE(opened.ok());
    collectors::Context context;
    context.cache = opened.value();
    auto names = [](const std::vector<Component>& cs) {
        std::multiset<std::pair<std::string, std::string>> out;
        for (const Component& c : cs) out.emplace(c.name, c.version);
        return out;
    };
    using NV = std::multiset<std::pair<std::string, std::string>>;
    const NV first = names(user_and_projects(context, h));
    EXPECT_EQ(first, (NV{{"alpha", "1.0"}, {"beta", "2.0"}, {"beta", "2.0"}}));

    // Unchanged: every site-packages folder comes from the cache (its
    // METADATA rewritten in place changes nothing).
    write_file(venv / kSite / "alpha-1.0.dist-info/METADATA", "Name: alpha\nVersion: 1.0.post9\n");
    {
        LogCapture logs("nimbrel_endpoint_cli::cache=debug");
        EXPECT_EQ(names(user_and_projects(context, h)), first);
        EXPECT_EQ(logs.count("scan cache hit"), 3) << logs.text();
    }
    // Installing a distribution changes the folder: it is read again.
    auto r = py.install(venv, {{"gamma", "3.0"}});
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(names(user_and_projects(context, h)),
              (NV{{"alpha", "1.0.post9"}, {"gamma", "3.0"}, {"beta", "2.0"}, {"beta", "2.0"}}));
}
