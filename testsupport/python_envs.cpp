/*
 * Builds small wheels and Python environments with the system interpreter, installs into them
 * without a package index, and reads back what pip lists. Each Python process is started through
 * run, which replaces the caller's environment and works in the object's temporary directory. The
 * two wheel installers get their files from wheel, which keeps one folder per name and version and
 * so reuses earlier builds. install_egg instead writes a setuptools project and needs an
 * environment created with pip. The wheels, the egg projects and the private home disappear with
 * the object.
 */
#include "python_envs.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "utils/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace utils = nimbrel_endpoint_cli::utils;

namespace nimbrel_test {

namespace {

// Builds a wheel: argv OUT_DIR NAME VERSION; prints its path.
constexpr const char kWheelScript[] = R"PY(
import base64, hashlib, os, re, sys, zipfile
out, name, version = sys.argv[1:4]
dist = re.sub(r"[-_.]+", "_", name)
module = dist.lower()
info = f"{dist}-{version}.dist-info"
files = {
    f"{module}/__init__.py": f"VERSION = {version!r}\n",
    f"{info}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\nSummary: test distribution\n",
    f"{info}/WHEEL": "Wheel-Version: 1.0\nGenerator: nimbrel-test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
}
def digest(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
record = "".join(f"{p},{digest(c.encode())},{len(c.encode())}\n" for p, c in files.items())
files[f"{info}/RECORD"] = record + f"{info}/RECORD,,\n"
path = os.path.join(out, f"{dist}-{version}-py3-none-any.whl")
with zipfile.ZipFile(path, "w") as z:
    for p, c in files.items():
        z.writestr(p, c)
print(path)
)PY";

// Makes one path component of a distribution: name "my pkg" and version "1.0" give "my_pkg-1.0".
// It names both the wheel folders and the egg projects.
std::string file_safe(const Dist& d) {
    std::string s = d.name + "-" + d.version;
    for (char& c : s)
        if (c == '/' || c == ' ') c = '_';
    return s;
}

}  // namespace

bool running_in_ci() {
    const char* ci = std::getenv("CI");
    // Any text counts, so CI=false is also true here; an empty value is treated like an unset one.
    return ci != nullptr && *ci != '\0';
}

PythonEnvs::PythonEnvs() : tmp_("nimbrel-python") {
    wheels_ = tmp_.path() / "wheels";
    home_ = tmp_.path() / "home";
    fs::create_directories(wheels_);
    fs::create_directories(home_);
}

bool PythonEnvs::available() const {
    // The result is static, so the first instance asked runs the check for all of them. Importing
    // the three modules matters because Debian packages venv and pip support apart from the
    // interpreter.
    static const bool ok = [this] {
        if (!fs::exists(kSystemPython)) return false;
        return python({"-c", "import venv, ensurepip, pip"}).ok;
    }();
    return ok;
}

PythonEnvs::Ran PythonEnvs::run(const fs::path& program, const std::vector<std::string>& args) const {
    utils::Command c{program};
    c.args = args;
    // Clearing first keeps variables such as PYTHONPATH or the caller's PIP_ settings out; what
    // the tools need is then added back. With PIP_CONFIG_FILE set to /dev/null, pip loads no
    // configuration file.
    c.clear_env = true;
    c.set_env("PATH", "/usr/bin:/bin");
    c.set_env("HOME", home_.string());
    c.set_env("LANG", "C.UTF-8");
    c.set_env("PIP_CONFIG_FILE", "/dev/null");
    c.set_env("PIP_NO_INPUT", "1");
    c.set_env("PIP_DISABLE_PIP_VERSION_CHECK", "1");
    c.set_env("PIP_ROOT_USER_ACTION", "ignore");
    c.set_env("PIP_NO_CACHE_DIR", "1");
    c.set_env("PYTHONDONTWRITEBYTECODE", "1");
    // With -m and -c Python puts the current directory on its module path, so a neutral folder
    // keeps files near the test from shadowing real modules.
    c.current_dir(tmp_.path());
    return run_test_tool(std::move(c), 300s);
}

PythonEnvs::Ran PythonEnvs::python(const std::vector<std::string>& args) const { return run(kSystemPython, args); }

PythonEnvs::Ran PythonEnvs::venv(const fs::path& dir, bool with_pip, bool system_site_packages) const {
    std::vector<std::string> args = {"-m", "venv"};
    // Leaving pip out makes creation quicker, and install still works on such an environment
    // because it uses the system's pip.
    if (!with_pip) args.emplace_back("--without-pip");
    if (system_site_packages) args.emplace_back("--system-site-packages");
    args.push_back(dir.string());
    return python(args);
}

fs::path PythonEnvs::wheel(const Dist& dist) const {
    const fs::path dir = wheels_ / file_safe(dist);
    // The folder holds just the wheel, so its first entry is the answer. A failed build can leave
    // the folder empty; the loop then finds nothing and the build is tried again.
    if (fs::exists(dir)) {
        for (const auto& e : fs::directory_iterator(dir)) return e.path();
    }
    fs::create_directories(dir);
    // Arguments after the -c script become sys.argv[1] onwards, in the order the script unpacks
    // them: folder, name, version.
    Ran r = python({"-c", kWheelScript, dir.string(), dist.name, dist.version});
    if (!r.ok) return {};
    // The script prints the path with a newline, which has to go before the text can name a file.
    std::string path = r.out;
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    return path;
}

PythonEnvs::Ran PythonEnvs::install(const fs::path& env, const std::vector<Dist>& dists) const {
    // --python makes the system's pip act on the environment's interpreter. --no-index and
    // --no-deps keep pip to the wheel files listed here.
    std::vector<std::string> args = {"-m", "pip", "--python", (env / "bin" / "python").string(),
                                     "install", "--no-index", "--no-deps", "-q"};
    for (const Dist& d : dists) args.push_back(wheel(d).string());
    return python(args);
}

PythonEnvs::Ran PythonEnvs::install_target(const fs::path& site_packages, const std::vector<Dist>& dists) const {
    std::vector<std::string> args = {"-m", "pip", "install", "--no-index", "--no-deps", "-q",
                                     "--target", site_packages.string()};
    for (const Dist& d : dists) args.push_back(wheel(d).string());
    return python(args);
}

PythonEnvs::Ran PythonEnvs::install_egg(const fs::path& env, const Dist& dist) const {
    const fs::path project = tmp_.path() / "egg-projects" / file_safe(dist);
    // The result must be a valid Python module name: "old-pkg" with version "1.2" becomes
    // "egg_old_pkg_1_2". The prefix also keeps a leading digit out of first place.
    std::string module = "egg_" + file_safe(dist);
    for (char& c : module)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    write_file(project / module / "__init__.py", "");
    // dump() adds double quotes and escapes, which gives a string literal that Python can read
    // too.
    write_file(project / "setup.py", "from setuptools import setup\nsetup(name=" + nlohmann::json(dist.name).dump() +
                                         ", version=" + nlohmann::json(dist.version).dump() + ", packages=[" +
                                         nlohmann::json(module).dump() + "])\n");
    // The environment's own pip runs setup.py install (no wheel package in
    // a fresh environment), which writes NAME-VERSION...egg-info.
    return run(env / "bin" / "python", {"-m", "pip", "install", "--no-index", "--no-use-pep517",
                                        "--no-build-isolation", "-q", project.string()});
}

std::optional<std::vector<std::pair<std::string, std::string>>> PythonEnvs::parse_listing(const std::string& out) {
    // With exceptions off, bad JSON comes back as a discarded value and ends as nullopt. An empty
    // array is valid and gives an empty list.
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> list;
    for (const auto& item : j) {
        if (!item.is_object() || !item.contains("name") || !item.contains("version")) return std::nullopt;
        list.emplace_back(item["name"].get<std::string>(), item["version"].get<std::string>());
    }
    return list;
}

// Subtracts one pip listing from another. If pip reports (a, 1) and (b, 2) and b comes from
// b-2.egg-info, a listing of the copied egg-info alone gives (b, 2), and (a, 1) remains.
std::optional<NameVersions> PythonEnvs::pip_list_without_eggs(const fs::path& site_packages) const {
    auto listed = [this](const fs::path& dir) -> std::optional<NameVersions> {
        Ran r = python({"-m", "pip", "list", "--path", dir.string(), "--format", "json"});
        if (!r.ok) return std::nullopt;
        auto list = parse_listing(r.out);
        if (!list) return std::nullopt;
        return NameVersions(list->begin(), list->end());
    };
    auto all = listed(site_packages);
    if (!all) return std::nullopt;
    TempDir eggs("nimbrel-eggs");
    bool any = false;
    for (const auto& e : fs::directory_iterator(site_packages)) {
        const std::string name = e.path().filename().string();
        // The suffix has 9 characters; asking for more than that keeps the subtraction from
        // wrapping and requires a name before it.
        if (name.size() > 9 && name.substr(name.size() - 9) == ".egg-info") {
            // The recursive option covers egg-info folders, and plain egg-info files are copied as
            // well.
            fs::copy(e.path(), eggs.path() / name, fs::copy_options::recursive);
            any = true;
        }
    }
    // Without egg-info entries there is nothing to subtract, which saves a second pip run.
    if (!any) return all;
    auto egg_dists = listed(eggs.path());
    if (!egg_dists) return std::nullopt;
    for (const auto& d : *egg_dists) all->erase(d);
    return all;
}

}  // namespace nimbrel_test
