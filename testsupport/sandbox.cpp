#include "sandbox.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace nimbrel_test {

namespace {
constexpr uid_t kNobody = 65534;
}

ProgramSandbox::ProgramSandbox() : dir_("nimbrel-e2e"), root_(dir_.path()) {
    // mkdtemp creates the directory with mode 0700, which would keep the unprivileged user from
    // reaching the home and the program inside.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(home());
    fs::create_directories(bin());
    program_ = NIMBREL_PROGRAM_PATH;
    if (geteuid() == 0) {
        if (!fs::exists("/usr/bin/setpriv")) {
            usable_ = false;
            return;
        }
        as_nobody_ = true;
        // The copy sits in a directory that the unprivileged user can enter, which need not hold
        // for the build directory.
        fs::copy_file(program_, root_ / "nimbrel-endpoint-cli");
        program_ = root_ / "nimbrel-endpoint-cli";
        hand_over(home());
    }
}

void ProgramSandbox::hand_over(const fs::path& p) const {
    if (as_nobody_) chown_tree(p, kNobody, kNobody);
}

void ProgramSandbox::write_script(const std::string& name, const std::string& text) const {
    write_executable(bin() / name, text);
}

Ran ProgramSandbox::run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> env{
        {"HOME", home().string()},
        {"PATH", bin().string()},
        {"XDG_CONFIG_HOME", (home() / ".config").string()},
        {"XDG_DATA_HOME", (home() / ".local/share").string()},
        {"XDG_CACHE_HOME", (home() / ".cache").string()},
        {"XDG_STATE_HOME", (home() / ".local/state").string()},
        {"LANG", "C.UTF-8"},
    };
    for (const auto& [k, v] : extra) env[k] = v;

    std::vector<std::string> argv_s;
    // As root, arguments {"scan"} become setpriv, its options, "--", the program and "scan". The
    // "--" stops setpriv from reading the program's own options.
    if (as_nobody_) argv_s = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    argv_s.push_back(program_.string());
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into the strings of argv_s, so the vector must be complete first;
    // growing it later could move them. env_s and envp follow the same rule.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    const fs::path out = root_ / "stdout";
    const fs::path err = root_ / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The child opens these files before setpriv runs, so they can lie in root_, which the
    // unprivileged user cannot write. Each run truncates them, so runs of one sandbox must not
    // overlap.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, home().c_str());
    pid_t pid = 0;
    Ran r;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // A failed spawn leaves status at -1 with no output, a value no finished program yields.
    if (rc != 0) return r;
    int wstatus = 0;
    // A signal handled by the test process can interrupt the wait, which is then repeated.
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // Follows the shell's convention: exit code 3 gives 3, and death by signal 9 gives 128 + 9 =
    // 137.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

}  // namespace nimbrel_test
