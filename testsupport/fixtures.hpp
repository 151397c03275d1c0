// Small fixtures shared by the tests: temporary directories, environment
// variables set for one test, a log capture and a self-signed certificate
// for 127.0.0.1.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "log.hpp"

namespace nimbrel_test {

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& p);

// Creates the file (and its missing parent directories) with this content,
// replacing what was there.
void write_file(const std::filesystem::path& p, const std::string& content);

// Writes an executable file (a script with its "#!" line, for fake programs):
// the file as write_file makes it, mode 0755.
void write_executable(const std::filesystem::path& p, const std::string& content);

// A fresh directory under /tmp, removed with everything in it when dropped.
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
    void write(std::string line) override {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ += line;
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::string text_;
};

// Captures every log line, at debug level, while it lives; the default
// logger comes back after.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() { return sink_->text(); }

private:
    std::shared_ptr<CaptureSink> sink_;
};

// Writes a self-signed certificate for 127.0.0.1 (and its key) with the
// openssl command; false when that fails.
bool make_test_certificate(const std::filesystem::path& cert, const std::filesystem::path& key);

}  // namespace nimbrel_test
