// Tools installed beside the running program.
#include "utils/bundled.hpp"

#include <sys/stat.h>

#include <system_error>

#include "utils/fs.hpp"

namespace nimbrel_endpoint_cli::utils::bundled {

Result<std::filesystem::path> current_exe() {
    std::error_code ec;
    // The kernel keeps this link for each process, so neither PATH nor the working directory
    // affects the result.
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error::os(os_error_text(ec.value()), ec.value());
    if (exe.empty()) return Error("cannot determine the path of the running program");
    return exe;
}

std::optional<std::filesystem::path> program_dir() {
    Result<std::filesystem::path> exe = current_exe();
    if (!exe) return std::nullopt;
    std::filesystem::path dir = exe->parent_path();
    // A path without a directory part has an empty parent, and joining a name to that would search
    // the working directory.
    if (dir.empty()) return std::nullopt;
    return dir;
}

std::optional<std::filesystem::path> resolve_in(const std::optional<std::filesystem::path>& dir,
                                                std::string_view name) {
    // An empty name would join to the directory itself, so it is turned away before the lookup.
    if (!dir || name.empty()) return std::nullopt;
    std::filesystem::path candidate = *dir / std::filesystem::path(std::string(name));
    struct stat st{};
    // Any stat failure, not just a missing file, reads as not found.
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return candidate;
}

std::optional<std::filesystem::path> resolve(std::string_view name) { return resolve_in(program_dir(), name); }

}  // namespace nimbrel_endpoint_cli::utils::bundled
