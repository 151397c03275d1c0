// The `self-update` command: the latest version published on the release
// CDN, compared with this program's in the total order of semantic versions,
// and when it is higher its executable downloaded, checked against its
// SHA-256 digest and put in place of the installed program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/system.hpp"
#include "command_line.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd::update {

// The command on the real machine.
Status run(const SelfUpdate& options);
// The whole update against the release layout under `base_url`, comparing
// with `current_version` (NIMBREL_VERSION for the program itself).
Status run_with_base_url(const std::string& base_url, const std::optional<std::filesystem::path>& prefix,
                         const System& system, std::string_view current_version = NIMBREL_VERSION);

// The first word of the checksum text must equal the bytes' SHA-256 digest.
Status verify_sha256(std::string_view bytes, std::string_view checksum_text);

// The given directory, or the directory of the running program.
Result<std::filesystem::path> resolve_install_prefix(const std::optional<std::filesystem::path>& prefix,
                                                     const System& system);

}  // namespace nimbrel_endpoint_cli::cmd::update
