/*
 * Replaces the installed program with the published release when that is newer. A HEAD request
 * yields the latest version from a response header, and comparing it with the current one decides
 * whether to go on; equal and older releases end in success without a download. Otherwise the
 * program and its checksum are fetched into memory and compared, and only then is the install
 * directory determined and written to. A failure in any step up to that point leaves the installed
 * program untouched.
 */
#include "cmd/update.hpp"

#include <compare>

#include <fmt/format.h>

#include "cmd/download.hpp"
#include "cmd/install.hpp"
#include "log.hpp"
#include "utils/http.hpp"
#include "utils/secret_strip.hpp"
#include "utils/semver.hpp"
#include "utils/sha256.hpp"
#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::cmd::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "nimbrel_endpoint_cli::cmd::update";
constexpr const char* kOs = "linux";
constexpr const char* kArch = "x86_64";
constexpr const char* kVersionHeader = "x-amz-meta-version";

// Accepts tab and the bytes 32 to 126. The header's text ends up in messages and in the download
// URL, so control characters and non-ASCII bytes are refused before it is used.
bool is_header_text(std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 32 || b > 126)) return false;
    }
    return true;
}

// Used for URLs put in messages: the base can come from the environment and may carry credentials.
// Requests use the full URL.
std::string shown(const std::string& url) { return utils::secret_strip::strip_url_secrets(url); }

}  // namespace

Status run(const SelfUpdate& options) {
    const System system = System::from_process();
    return run_with_base_url(system.cli_base, options.prefix, system);
}

Status run_with_base_url(const std::string& base_url, const std::optional<fs::path>& prefix, const System& system,
                         std::string_view current_version) {
    const std::string latest_url = fmt::format("{}/nimbrel-endpoint-cli/{}/{}/index/latest", base_url, kOs, kArch);

    // HEAD is enough because the version is in a header; "no-cache" asks caches on the way to
    // check with the origin, so that a new release is not hidden by an old answer.
    Result<utils::http::Response> head =
        download::request("HEAD", latest_url, system.download_timeout, {{"Cache-Control", "no-cache"}});
    if (!head) return std::move(head).error();
    // An HTTP error status is still a completed request, so it has to be tested apart from `head`
    // itself.
    if (head->status >= 400 && head->status <= 599) {
        return Error(fmt::format("HEAD {} returned error: {}", shown(latest_url),
                                 utils::http::status_error_text(head->status)));
    }
    const std::optional<std::string_view> header = head->header(kVersionHeader);
    if (!header || !is_header_text(*header)) {
        return Error(fmt::format("failed to resolve latest version from {}", shown(latest_url)));
    }
    std::string_view latest_text = utils::trim_unicode(*header);
    while (!latest_text.empty() && latest_text.front() == 'v') latest_text.remove_prefix(1);
    // Copied without the leading "v", so "v1.4.0" becomes "1.4.0". This text, not the parsed
    // version's canonical form, also names the release's directory in the download URL.
    const std::string latest_version(latest_text);

    Result<utils::semver::Version> latest = utils::semver::parse(latest_version);
    if (!latest) {
        return Error(fmt::format("failed to parse latest version '{}' as semver: {}", latest_version,
                                 latest.error().chain()));
    }
    Result<utils::semver::Version> current = utils::semver::parse(current_version);
    if (!current) {
        return Error(fmt::format("failed to parse current version '{}' as semver: {}", current_version,
                                 current.error().chain()));
    }

    // Compared as versions and not as text, in which "1.10.0" would sort before "1.9.0".
    const std::strong_ordering order = utils::semver::compare_total(*latest, *current);
    if (order == std::strong_ordering::equal) {
        NLOG_INFO(kTarget, "already up to date", log::display("version", current_version));
        system.say(fmt::format("Already up to date: {}", current_version));
        return ok_status();
    }
    // An installed version newer than the published one, such as 1.5.0 against 1.4.0, is never
    // downgraded, and this counts as success.
    if (order == std::strong_ordering::less) {
        const std::string canonical = latest->to_string();
        NLOG_INFO(kTarget, "installed version is ahead of published release; skipping update",
                  log::display("current", current_version), log::display("latest", canonical));
        system.say(fmt::format("Already ahead of latest release ({} > {}); skipping update", current_version,
                               canonical));
        return ok_status();
    }
    NLOG_INFO(kTarget, "updating binary", log::display("from", current_version), log::display("to", latest_version));
    system.say(fmt::format("Updating {} \u2192 {} ...", current_version, latest_version));

    const std::string binary_url = fmt::format("{}/nimbrel-endpoint-cli/{}/{}/{}/{}", base_url, kOs, kArch,
                                               latest_version, install::BINARY_NAME);
    // The checksum lies beside the program under the same name with ".sha256" added.
    const std::string checksum_url = binary_url + ".sha256";
    Result<std::string> binary = download::fetch(binary_url, system.download_timeout, "failed to download binary");
    if (!binary) return std::move(binary).error();
    Result<std::string> checksum =
        download::fetch(checksum_url, system.download_timeout, "failed to download checksum");
    if (!checksum) return std::move(checksum).error();
    const std::string checksum_text = utils::utf8_lossy(*checksum);
    // Has to stay ahead of the installation: bytes that do not match the checksum must not reach
    // the disk.
    if (Status s = verify_sha256(*binary, utils::trim_unicode(checksum_text)); !s) return s;

    // Without a prefix the update goes to the directory of the running program, so it replaces the
    // copy that was started.
    Result<fs::path> dir = resolve_install_prefix(prefix, system);
    if (!dir) return std::move(dir).error();
    if (Status s = install::install_binary_bytes(*binary, 0755, *dir, system); !s) return s;

    NLOG_INFO(kTarget, "update complete", log::display("version", latest_version));
    system.say(fmt::format("Updated to {}", latest_version));
    return ok_status();
}

Status verify_sha256(std::string_view bytes, std::string_view checksum_text) {
    // Only the first word counts, so both a bare digest and the "digest  file name" form that
    // sha256sum writes are accepted. The comparison is exact, letter case included.
    const std::vector<std::string_view> words = utils::split_unicode_white_space(checksum_text);
    // Also guards `front` below, which needs at least one word; a file of nothing but white space
    // ends here.
    if (words.empty()) return Error("checksum file is empty");
    const std::string actual = utils::sha256_hex(bytes);
    if (words.front() != actual) {
        return Error(fmt::format("SHA-256 mismatch: expected {}, got {}", words.front(), actual));
    }
    return ok_status();
}

Result<fs::path> resolve_install_prefix(const std::optional<fs::path>& prefix, const System& system) {
    if (prefix) return *prefix;
    return system.current_exe_dir();
}

}  // namespace nimbrel_endpoint_cli::cmd::update
