// The home-directory walk: a work stack of directories to list, shared by a
// pool of std::threads built for one walk.
//
// Each worker takes a directory, lists it with getdents64 into a buffer of
// its own, and for every subdirectory entry checks the deadline, offers the
// entry's path to the visitor and, when the visitor declines and the entry is
// within the depth limit, pushes it for listing. A worker keeps one of the
// directories it found for itself and shares the others, which keeps most
// hand-overs off the lock and the stack short (depth-first).
#include "utils/walk.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbrel_endpoint_cli::utils {

namespace {

using Clock = std::chrono::steady_clock;

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

struct Work {
    std::filesystem::path path;
    unsigned level = 0;
};

class Walk {
public:
    Walk(DirectoryVisitor& visitor, Clock::time_point deadline, unsigned depth_limit)
        : visitor_(visitor), deadline_(deadline), depth_limit_(depth_limit) {}

    void push_root(std::filesystem::path home) {
        stack_.push_back(Work{std::move(home), 0});
        pending_ = 1;
    }

    // Runs until no directory is left to list and no worker is listing one.
    // Never throws: a worker that cannot get its buffer leaves the work to
    // the others.
    void run_worker() noexcept {
        std::vector<char> buffer;
        try {
            buffer.resize(kBufferSize);
        } catch (...) {
            return;
        }
        std::vector<Work> found;
        Work current;
        bool have = false;
        for (;;) {
            if (!have) {
                std::unique_lock lock(mutex_);
                ++idle_;
                work_ready_.wait(lock, [&] { return !stack_.empty() || pending_ == 0; });
                --idle_;
                if (stack_.empty()) return;  // pending_ == 0: the walk is done
                current = std::move(stack_.back());
                stack_.pop_back();
            }
            found.clear();
            try {
                list_directory(current, buffer, found);
            } catch (...) {
                // Out of memory while building paths: this part of the tree
                // is dropped, the walk goes on.
                found.clear();
            }
            have = !found.empty();
            if (have) {
                Work next = std::move(found.back());
                found.pop_back();
                current = std::move(next);
            }
            // `current` is finished; when exactly one child replaced it the
            // pending count is unchanged and the lock is not needed.
            if (have && found.empty()) continue;
            std::size_t wake = 0;
            bool done = false;
            {
                std::lock_guard lock(mutex_);
                std::size_t pushed = 0;
                try {
                    for (Work& w : found) {
                        stack_.push_back(std::move(w));
                        ++pushed;
                    }
                } catch (...) {
                    // No room for more: the directories not pushed are dropped.
                }
                pending_ += pushed + (have ? 1 : 0);
                pending_ -= 1;
                done = pending_ == 0;
                wake = std::min(pushed, idle_);
            }
            found.clear();
            if (done) {
                work_ready_.notify_all();
            } else {
                for (std::size_t i = 0; i < wake; ++i) work_ready_.notify_one();
            }
        }
    }

private:
    static constexpr std::size_t kBufferSize = 64 * 1024;

    // The layout of one record filled in by getdents64.
    struct RawEntry {
        std::uint64_t ino;
        std::int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
    };

    bool deadline_reached() {
        if (budget_spent_.load(std::memory_order_relaxed)) return true;
        if (Clock::now() >= deadline_) {
            budget_spent_.store(true, std::memory_order_relaxed);
            return true;
        }
        return false;
    }

    void list_directory(const Work& dir, std::vector<char>& buffer, std::vector<Work>& found) {
        if (deadline_reached()) return;
        // The home is opened as given (it may itself be a link); everything
        // below it was seen as a real directory, and O_NOFOLLOW refuses it
        // should it have been replaced by a link since.
        int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
        if (dir.level > 0) flags |= O_NOFOLLOW;
        const int fd = ::open(dir.path.c_str(), flags);
        if (fd < 0) return;  // unreadable or vanished: skipped silently
        const FdCloser closer{fd};

        const unsigned child_level = dir.level + 1;
        const bool enter = child_level <= depth_limit_;
        const std::string& parent = dir.path.native();
        const bool needs_slash = parent.empty() || parent.back() != '/';

        for (bool stop = false; !stop;) {
            const ssize_t n = ::getdents64(fd, buffer.data(), buffer.size());
            if (n <= 0) break;  // end of directory, or a read error: skip the rest
            for (ssize_t pos = 0; pos < n;) {
                const auto* entry = reinterpret_cast<const RawEntry*>(buffer.data() + pos);
                pos += entry->reclen;
                const char* name = entry->name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                    continue;
                if (deadline_reached()) {
                    stop = true;
                    break;
                }
                // A link is never a directory here, whatever it points to.
                bool is_dir = entry->type == DT_DIR;
                if (entry->type == DT_UNKNOWN) {
                    struct stat st;
                    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                    is_dir = S_ISDIR(st.st_mode);
                }
                if (!is_dir) continue;

                // Containment under the canonical home needs no resolution
                // here. This entry is a real directory (not a link) inside a
                // directory that was reached from the home through real
                // directories only, so its canonical form is the canonical
                // home joined with the same relative path: it always lies
                // under the canonical home, and realpath on it (or on the
                // home, whose resolved form would serve only this check) would
                // always give that answer. Links are never entered, so no
                // walked path can leave the home.
                const std::size_t len = std::strlen(name);
                std::string child;
                child.reserve(parent.size() + 1 + len);
                child.append(parent);
                if (needs_slash) child.push_back('/');
                child.append(name, len);
                std::filesystem::path path(std::move(child));

                bool accepted;
                try {
                    accepted = visitor_.offer(path);
                } catch (...) {
                    // The visitor failed on this directory: treat it as
                    // taken rather than walk into it.
                    accepted = true;
                }
                if (!accepted && enter) found.push_back(Work{std::move(path), child_level});
            }
        }
    }

    DirectoryVisitor& visitor_;
    std::atomic<bool> budget_spent_{false};
    const Clock::time_point deadline_;
    const unsigned depth_limit_;

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::vector<Work> stack_;
    std::size_t pending_ = 0;  // directories on the stack or being listed
    std::size_t idle_ = 0;     // workers waiting for work
};

unsigned thread_count(Parallelism p) {
    switch (p.kind) {
    case Parallelism::Kind::Serial:
        return 1;
    case Parallelism::Kind::Fixed:
        return p.threads < 2 ? 1 : p.threads;
    case Parallelism::Kind::Automatic:
        break;
    }
    return usable_processor_count();
}

}  // namespace

unsigned usable_processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : hw;
}

void walk_directories(const std::filesystem::path& home, std::chrono::nanoseconds budget, unsigned depth_limit,
                      Parallelism parallelism, DirectoryVisitor& visitor) {
    try {
        const Clock::time_point start = Clock::now();
        const Clock::time_point deadline =
            budget <= std::chrono::nanoseconds::zero() ? start : start + budget;

        Walk walk(visitor, deadline, depth_limit);
        walk.push_root(home);

        const unsigned threads = thread_count(parallelism);
        if (threads <= 1) {
            walk.run_worker();
        } else {
            std::vector<std::thread> pool;
            pool.reserve(threads);
            for (unsigned i = 0; i < threads; ++i) {
                try {
                    pool.emplace_back([&walk] { walk.run_worker(); });
                } catch (...) {
                    break;  // fewer threads than asked for: the walk goes on with those
                }
            }
            // Without any pool thread the calling thread does the work.
            if (pool.empty()) walk.run_worker();
            for (std::thread& t : pool) t.join();
        }
    } catch (...) {
        // No room to start the walk: nothing is offered.
    }
}

}  // namespace nimbrel_endpoint_cli::utils
