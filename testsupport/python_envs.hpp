// Real Python environments for the tests, made with Debian's own Python
// (/usr/bin/python3, never the first python3 on PATH): virtual environments
// from `python3 -m venv`, distributions built here as wheels and installed
// offline by pip, legacy installs that leave an egg-info folder, and pip's
// own listing of a site-packages folder to compare with.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.hpp"

namespace nimbrel_test {

// Debian's interpreter and pip, named by their paths.
inline constexpr char kSystemPython[] = "/usr/bin/python3";
inline constexpr char kSystemPip[] = "/usr/bin/pip3";

// Skips the test when Debian's python3 with venv and pip is missing (a
// failure under CI, where scripts/install-deps provides them).
#define NIMBREL_REQUIRE_PYTHON(envs)                                                          \
    do {                                                                                      \
        if (!(envs).available()) {                                                            \
            if (nimbrel_test::running_in_ci()) FAIL() << nimbrel_test::kPythonMissing;        \
            GTEST_SKIP() << nimbrel_test::kPythonMissing;                                     \
        }                                                                                     \
    } while (0)

inline constexpr char kPythonMissing[] =
    "/usr/bin/python3 with the venv and pip modules is not installed (python3-venv, python3-pip)";

// True when the CI variable is set and not empty.
bool running_in_ci();

// One distribution to build and install.
struct Dist {
    std::string name;
    std::string version;
};

using NameVersions = std::set<std::pair<std::string, std::string>>;

class PythonEnvs {
public:
    PythonEnvs();

    // Whether /usr/bin/python3 can make environments and run pip (asked once).
    bool available() const;

    using Ran = ToolRun;
    // /usr/bin/python3 with `args` in a clean environment (no user pip
    // settings, a private HOME), from the helper's own folder.
    Ran python(const std::vector<std::string>& args) const;

    // python3 -m venv DIR, with its own pip and setuptools only when asked.
    Ran venv(const std::filesystem::path& dir, bool with_pip = false, bool system_site_packages = false) const;

    // A wheel of a distribution with one module, built once per name and
    // version in the helper's folder.
    std::filesystem::path wheel(const Dist& dist) const;

    // Installs the distributions into the environment `env` with pip, offline.
    Ran install(const std::filesystem::path& env, const std::vector<Dist>& dists) const;
    // Installs them into a plain folder (pip install --target).
    Ran install_target(const std::filesystem::path& site_packages, const std::vector<Dist>& dists) const;
    // Installs a setuptools project the legacy way, which leaves an
    // egg-info folder; `env` needs its own pip and setuptools.
    Ran install_egg(const std::filesystem::path& env, const Dist& dist) const;

    // What `/usr/bin/python3 -m pip list --path DIR --format json` reports
    // for the folder, as (name, version), less the distributions of its
    // egg-info folders (listed by pip from a copy of those alone). None when
    // pip fails.
    std::optional<NameVersions> pip_list_without_eggs(const std::filesystem::path& site_packages) const;
    // The (name, version) pairs of a `pip list --format json` output.
    static std::optional<std::vector<std::pair<std::string, std::string>>> parse_listing(const std::string& out);

private:
    // `program` with `args` in that clean environment.
    Ran run(const std::filesystem::path& program, const std::vector<std::string>& args) const;

    TempDir tmp_;
    std::filesystem::path wheels_, home_;
};

}  // namespace nimbrel_test
