// Tools installed beside the running program.
#include "utils/bundled.hpp"

#include <sys/stat.h>

#include <system_error>

namespace nimbrel_endpoint_cli::utils::bundled {

std::optional<std::filesystem::path> program_dir() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    std::filesystem::path dir = exe.parent_path();
    if (dir.empty()) return std::nullopt;
    return dir;
}

std::optional<std::filesystem::path> resolve_in(const std::optional<std::filesystem::path>& dir,
                                                std::string_view name) {
    if (!dir || name.empty()) return std::nullopt;
    std::filesystem::path candidate = *dir / std::filesystem::path(std::string(name));
    struct stat st{};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return candidate;
}

std::optional<std::filesystem::path> resolve(std::string_view name) { return resolve_in(program_dir(), name); }

}  // namespace nimbrel_endpoint_cli::utils::bundled
