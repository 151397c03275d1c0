// Runs the built program end to end in a temporary tree. When the tests run
// as root, the program is copied into the tree and run as "nobody" through
// setpriv, so the machine itself is never scanned or changed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace nimbrel_test {

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

class ProgramSandbox {
public:
    ProgramSandbox();
    ProgramSandbox(const ProgramSandbox&) = delete;
    ProgramSandbox& operator=(const ProgramSandbox&) = delete;

    // False when running as root without setpriv; the caller skips.
    bool usable() const { return usable_; }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    // A directory for fake programs; PATH holds only it.
    std::filesystem::path bin() const { return root_ / "bin"; }

    // The environment is HOME, PATH, XDG_* of the tree plus `env` (which wins).
    Ran run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) const;

    // Writes an executable file of this text (a script with its "#!" line)
    // into bin().
    void write_script(const std::string& name, const std::string& text) const;
    // Gives the sandbox user ownership of a path (recursively).
    void hand_over(const std::filesystem::path& p) const;

private:
    TempDir dir_;
    std::filesystem::path root_;
    std::filesystem::path program_;
    bool usable_ = true;
    bool as_nobody_ = false;
};

}  // namespace nimbrel_test
