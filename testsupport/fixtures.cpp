/*
 * Sets up what a test needs around it and takes it down again when the guarding object is dropped.
 * TempDir, ScopedEnv and LogCapture each change something outside themselves in a constructor or
 * setter and undo it in their destructor, so their lifetime must cover the code under test. The
 * file helpers and the certificate maker are plain functions that leave their output for the
 * caller, usually inside a TempDir.
 */
#include "fixtures.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace nimbrel_test {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& content) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before write_executable sets the mode or a caller runs it.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

void write_executable(const fs::path& p, const std::string& content) {
    write_file(p, content);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
}

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X's in place, so the path is taken from the buffer only afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
        if (old) {
            ::setenv(name.c_str(), old->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first set of a name records the outside value. With A unset, setting it to 1 and
    // then 2 still ends with A unset.
    if (saved_.find(name) == saved_.end()) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

LogCapture::LogCapture() : sink_(std::make_shared<CaptureSink>()) {
    namespace lg = nimbrel_endpoint_cli::log;
    lg::install(lg::LoggerConfig{*lg::Filter::parse("debug"), false, sink_, {}});
}

LogCapture::~LogCapture() {
    namespace lg = nimbrel_endpoint_cli::log;
    lg::install(lg::LoggerConfig{});
}

bool make_test_certificate(const fs::path& cert, const fs::path& key) {
    // -nodes leaves the key without a passphrase, so a server can load it unattended. The
    // subjectAltName is needed because clients match an IP address against it.
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                            " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                            key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace nimbrel_test
