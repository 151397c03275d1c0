/*
 * Gives tests files, child processes, environment variables, log capture and a loopback port to
 * work with. TempDir, ScopedEnv and LogCapture tie their changes to an object's lifetime, so
 * cleanup also happens when a test leaves early. The environment and the installed logger belong
 * to the whole process, which means that two such objects alive at once affect each other.
 * LogCapture shares its sink with the logger and answers queries from copies taken under the
 * sink's mutex.
 */
#include "fixtures.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;
namespace lg = nimbrel_endpoint_cli::log;

namespace nimbrel_test {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& content) {
    // A bare file name has no parent path, so there is no directory to create.
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

void write_executable(const fs::path& p, const std::string& content) {
    write_file(p, content);
    // Setting the mode after the write makes it exactly 0755, since the umask applies to file
    // creation but not here.
    fs::permissions(p, fs::perms(0755));
}

fs::path write_script(const fs::path& p, const std::string& body) {
    write_executable(p, "#!/bin/sh\n" + body + "\n");
    return p;
}

ToolRun run_test_tool(nimbrel_endpoint_cli::utils::Command command, std::chrono::nanoseconds limit) {
    auto r = nimbrel_endpoint_cli::utils::run_with_timeout(std::move(command), limit);
    ToolRun ran;
    // Failure has two levels: r.ok() tells whether the command ran to its end, status.success()
    // how it ended. A command that exits with 1 keeps both its outputs, while a time-out leaves
    // only the error's text.
    if (r.ok()) {
        ran.ok = r->status.success();
        ran.out = std::move(r->stdout_bytes);
        ran.err = std::move(r->stderr_bytes);
    } else {
        ran.err = r.error().message();
    }
    return ran;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    // The mask drops the file type and keeps setuid, setgid and sticky: 0100755 becomes 0755.
    return st.st_mode & 07777;
}

void chown_tree(const fs::path& p, unsigned uid, unsigned gid) {
    if (::lchown(p.c_str(), uid, gid) != 0) throw std::runtime_error("lchown failed: " + p.string());
    // symlink_status does not follow links, so a link to a directory is changed itself but its
    // target is never walked.
    if (!fs::is_directory(fs::symlink_status(p))) return;
    for (const auto& entry : fs::recursive_directory_iterator(p)) {
        if (::lchown(entry.path().c_str(), uid, gid) != 0)
            throw std::runtime_error("lchown failed: " + entry.path().string());
    }
}

TempDir::TempDir(const std::string& prefix) {
    // mkdtemp needs the six X characters at the end and overwrites them in place, hence the
    // mutable string.
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (fs::remove_all(path_, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
    // A test may have left directories without permissions: give them back.
    ec.clear();
    // Each directory gets its permissions before increment() descends into it. Links are skipped
    // because fs::permissions would follow them and change something outside the tree.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code ignored;
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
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
    // The first set of a name records the value to restore. After set("A", "1") and set("A", "2"),
    // the destructor still brings back what was there before both; nullopt means the variable did
    // not exist.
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

void CaptureSink::write(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
}

std::vector<std::string> CaptureSink::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::string CaptureSink::text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
}

// The directives are parsed before anything is installed, so a bad filter throws with the current
// logger still in place.
LogCapture::LogCapture(const std::string& directives, lg::Clock clock) : sink_(std::make_shared<CaptureSink>()) {
    std::optional<lg::Filter> filter = lg::Filter::parse(directives);
    if (!filter) throw std::invalid_argument("bad log filter directives: " + directives);
    lg::install(lg::LoggerConfig{*filter, false, sink_, std::move(clock)});
}

LogCapture::~LogCapture() { lg::install(lg::LoggerConfig{}); }

std::vector<std::string> LogCapture::lines_with(std::string_view needle) const {
    std::vector<std::string> out;
    // lines() returns a copy, so moving strings out of it leaves the sink's own lines intact.
    for (auto& l : lines()) {
        if (l.find(needle) != std::string::npos) out.push_back(std::move(l));
    }
    return out;
}

int LogCapture::count(std::string_view needle) const { return static_cast<int>(lines_with(needle).size()); }

// Lines are only ever appended to the sink, so indexes from separate calls can be compared to
// check the order of events.
int LogCapture::index_of(std::string_view needle) const {
    const std::vector<std::string> all = lines();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
}

int unused_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then writes the chosen port into addr, in network
    // byte order.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::close(fd);
    if (!bound) throw std::runtime_error("no free loopback port");
    return ntohs(addr.sin_port);
}

bool make_test_certificate(const fs::path& cert, const fs::path& key) {
    // -nodes leaves the key without a passphrase, so a server can load it unattended. The address
    // is also given as subjectAltName, where TLS clients look for it.
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                            " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                            key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace nimbrel_test
