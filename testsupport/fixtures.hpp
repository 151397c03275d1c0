// Small fixtures shared by the tests: files, temporary directories,
// environment variables set for one test, fake programs, a log capture, a
// free loopback port and a self-signed certificate for 127.0.0.1.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/log.hpp"
#include "cli/src/utils/process.hpp"

namespace nimbrel_test {

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& p);

// Creates the file (and its missing parent directories) with this content,
// replacing what was there.
void write_file(const std::filesystem::path& p, const std::string& content);

// write_file, then mode 0755.
void write_executable(const std::filesystem::path& p, const std::string& content);

// A fake program: "#!/bin/sh", the body and a newline, executable. Gives the
// path.
std::filesystem::path write_script(const std::filesystem::path& p, const std::string& body);

// How a tool that a test helper runs went: exit status 0, and its output.
struct ToolRun {
    bool ok = false;
    std::string out;
    std::string err;
};

// Runs the command under `limit` (a start failure or a time-out is not ok,
// with the error's text as `err`).
ToolRun run_test_tool(nimbrel_endpoint_cli::utils::Command command, std::chrono::nanoseconds limit);

// The permission bits of a path (links followed); 0 when it cannot be read.
unsigned mode_of(const std::filesystem::path& p);

// Gives a path and, for a directory, everything below it to this user and
// group (links themselves, not what they lead to); throws when it cannot.
void chown_tree(const std::filesystem::path& p, unsigned uid, unsigned gid);

// A fresh directory under /tmp, removed with everything in it when dropped
// (directories a test left without permissions included).
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "nimbrel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets or unsets environment variables for one test and restores them after.
class ScopedEnv {
public:
    ~ScopedEnv();
    void set(const std::string& name, const std::optional<std::string>& value);

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A log sink that keeps every line, for tests of log events.
class CaptureSink : public nimbrel_endpoint_cli::log::Sink {
public:
    void write(std::string line) override;
    // Every line written, each with its newline.
    std::vector<std::string> lines() const;
    // The lines, joined.
    std::string text() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Installs a logger that writes into a CaptureSink, with the given filter
// directives (and clock, when given), while it lives; the default logger is
// installed again afterwards.
class LogCapture {
public:
    explicit LogCapture(const std::string& directives = "debug", nimbrel_endpoint_cli::log::Clock clock = {});
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const { return sink_->lines(); }
    std::string text() const { return sink_->text(); }
    // The lines that contain `needle`.
    std::vector<std::string> lines_with(std::string_view needle) const;
    int count(std::string_view needle) const;
    // The index of the first line that contains `needle`, or -1.
    int index_of(std::string_view needle) const;

private:
    std::shared_ptr<CaptureSink> sink_;
};

// A TCP port on 127.0.0.1 that nothing listens on (bound once, then freed).
int unused_loopback_port();

// Writes a self-signed certificate for 127.0.0.1 (and its key) with the
// openssl command; false when that fails.
bool make_test_certificate(const std::filesystem::path& cert, const std::filesystem::path& key);

}  // namespace nimbrel_test
