// The home-directory walk: a work stack of directories to list, shared by a
// pool of std::threads built for one walk.
//
// Each worker takes a directory, lists it with getdents64 into a buffer of
// its own, and for every subdirectory entry checks the deadline, opens the
// entry from the listed directory's descriptor without following a link,
// offers the handle to the visitor and, when the visitor declines and the
// entry is within the depth limit, pushes it for listing. A worker keeps one
// of the directories it found for itself and shares the others, which keeps
// most hand-overs off the lock and the stack short (depth-first). A pushed
// directory keeps its descriptor while few are held; past that it keeps its
// parent's handle and name and is opened again, without following a link,
// when its turn comes.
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
#include <sys/statfs.h>
#include <unistd.h>

namespace nimbrel_endpoint_cli::utils {

namespace {

using Clock = std::chrono::steady_clock;
using DirRef = std::shared_ptr<const Dir>;

struct Work {
    DirRef dir;         // the directory, open; or null: open `name` below `parent`
    DirRef parent;
    std::string name;
    unsigned level = 0;
    bool holds_fd = false;  // `dir` counts against the held descriptors
};

// Opens the directory `name` directly inside `parent`, never through a link
// (O_NOFOLLOW on the one step). A directory that may be searched but not
// read is opened for search only: it is offered but cannot be listed.
std::optional<Dir> open_child(const Dir& parent, const char* name, std::size_t len) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd;
    do {
        fd = ::openat(parent.fd(), name, kFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EACCES) fd = ::openat(parent.fd(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const std::string& base = parent.path().native();
    std::string child;
    child.reserve(base.size() + 1 + len);
    child.append(base);
    if (child.empty() || child.back() != '/') child.push_back('/');
    child.append(name, len);
    return Dir::adopt(fd, std::filesystem::path(std::move(child)));
}

class Walk {
public:
    // `leaves` tells the device of the home when a directory there with a
    // link count of 2 is known to hold no subdirectory (file systems that
    // count subdirectories in it); none otherwise.
    Walk(DirectoryVisitor& visitor, Clock::time_point deadline, unsigned depth_limit,
         std::optional<dev_t> leaves)
        : visitor_(visitor),
          deadline_(deadline),
          depth_limit_(depth_limit),
          leaves_(leaves),
          offers_leaves_(visitor.may_accept_leaf()) {}

    void push_root(DirRef home) {
        stack_.push_back(Work{std::move(home), nullptr, {}, 0, false});
        pending_.store(1, std::memory_order_relaxed);
    }

    // Nothing more is listed or offered (as when the budget is spent).
    void stop() { budget_spent_.store(true, std::memory_order_relaxed); }

    // Runs until no directory is left to list and no worker is listing one.
    // Never throws: a worker that cannot get its buffer leaves the work to
    // the others.
    //
    // Each worker walks depth-first from a stack of its own; it hands the
    // older half of that stack (the larger subtrees) to the shared one when
    // another worker waits for work, so the lock is taken only to share.
    void run_worker() noexcept {
        std::vector<char> buffer;
        std::vector<Work> local;
        std::vector<Work> found;
        try {
            buffer.resize(kBufferSize);
            local.reserve(64);
            found.reserve(64);
        } catch (...) {
            return;
        }
        for (;;) {
            if (local.empty() && !take_shared(local)) return;
            Work current = std::move(local.back());
            local.pop_back();
            found.clear();
            try {
                list_directory(current, buffer, found);
            } catch (...) {
                // Out of memory while building paths: this part of the tree
                // is dropped, the walk goes on.
                for (Work& w : found) release(w);
                found.clear();
            }
            release(current);
            std::size_t kept = 0;
            try {
                for (Work& w : found) {
                    local.push_back(std::move(w));
                    ++kept;
                }
            } catch (...) {
                // No room for more: the directories not kept are dropped.
            }
            for (std::size_t i = kept; i < found.size(); ++i) release(found[i]);
            // The found directories are pending before `current` stops being.
            pending_.fetch_add(kept, std::memory_order_relaxed);
            if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::lock_guard lock(mutex_);
                work_ready_.notify_all();
                return;
            }
            if (local.size() > 1 && idle_.load(std::memory_order_relaxed) > 0) share(local);
        }
    }

private:
    static constexpr std::size_t kBufferSize = 64 * 1024;
    // Descriptors kept by directories waiting on a stack; past this many a
    // waiting directory is opened again when it is listed.
    static constexpr std::size_t kMaxHeld = 256;

    // The layout of one record filled in by getdents64.
    struct RawEntry {
        std::uint64_t ino;
        std::int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
    };

    // Waits for shared work; false once the walk is done.
    bool take_shared(std::vector<Work>& local) {
        std::unique_lock lock(mutex_);
        idle_.fetch_add(1, std::memory_order_relaxed);
        work_ready_.wait(lock, [&] { return !stack_.empty() || pending_.load(std::memory_order_acquire) == 0; });
        idle_.fetch_sub(1, std::memory_order_relaxed);
        if (stack_.empty()) return false;  // nothing pending: the walk is done
        local.push_back(std::move(stack_.back()));
        stack_.pop_back();
        return true;
    }

    // Moves the older half of `local` to the shared stack.
    void share(std::vector<Work>& local) {
        const std::size_t give = local.size() / 2;
        {
            std::lock_guard lock(mutex_);
            try {
                stack_.reserve(stack_.size() + give);
            } catch (...) {
                return;  // nothing shared; this worker keeps it all
            }
            for (std::size_t i = 0; i < give; ++i) stack_.push_back(std::move(local[i]));
        }
        local.erase(local.begin(), local.begin() + static_cast<std::ptrdiff_t>(give));
        if (give == 1) {
            work_ready_.notify_one();
        } else {
            work_ready_.notify_all();
        }
    }

    bool deadline_reached() {
        if (budget_spent_.load(std::memory_order_relaxed)) return true;
        if (Clock::now() >= deadline_) {
            budget_spent_.store(true, std::memory_order_relaxed);
            return true;
        }
        return false;
    }

    void release(Work& w) {
        if (w.holds_fd) {
            held_.fetch_sub(1, std::memory_order_relaxed);
            w.holds_fd = false;
        }
        w.dir.reset();
        w.parent.reset();
    }

    // A directory to list later: its handle while few are held, else its
    // parent's handle and its name.
    Work pending_child(const DirRef& parent, Dir& child, const char* name, std::size_t len, unsigned level) {
        Work next;
        next.level = level;
        if (held_.load(std::memory_order_relaxed) < kMaxHeld) {
            next.dir = std::make_shared<const Dir>(std::move(child));
            next.holds_fd = true;
            held_.fetch_add(1, std::memory_order_relaxed);
        } else {
            next.parent = parent;
            next.name.assign(name, len);
        }
        return next;
    }

    // A directory the visitor declines by its name alone, which the walk
    // only needs to list for what lies below it: none when it holds no
    // subdirectory, as its link count tells on file systems that count them.
    bool holds_no_subdirectory(int parent_fd, const char* name) const {
        if (!leaves_) return false;
        struct stat st;
        if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        return S_ISDIR(st.st_mode) && st.st_nlink == 2 && st.st_dev == *leaves_;
    }

    void list_directory(Work& work, std::vector<char>& buffer, std::vector<Work>& found) {
        if (deadline_reached()) return;
        if (!work.dir) {
            // Its handle was given up while it waited: open it again from
            // its parent, still without following a link.
            auto reopened = open_child(*work.parent, work.name.c_str(), work.name.size());
            work.parent.reset();
            if (!reopened) return;  // vanished or replaced: skipped silently
            work.dir = std::make_shared<const Dir>(std::move(*reopened));
        }
        const DirRef dir = work.dir;
        const int fd = dir->fd();
        // The visitor may have listed it already. (A directory opened for
        // search only cannot be listed: its getdents fails below.)
        if (dir->listed() && ::lseek(fd, 0, SEEK_SET) < 0) return;

        const unsigned child_level = work.level + 1;
        const bool enter = child_level <= depth_limit_;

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
                const std::size_t len = std::strlen(name);

                // A directory the visitor never accepts under this name is
                // not offered; it is opened only to be listed, and not even
                // that when nothing could lie below it. One without
                // subdirectories is left alone as well when the visitor
                // never accepts such a directory.
                const bool offered = visitor_.may_accept(std::string_view(name, len));
                if (!offered && !enter) continue;
                if ((!offered || !offers_leaves_) && holds_no_subdirectory(fd, name)) continue;

                // Containment under the home: the entry is opened from this
                // directory's descriptor without following a link, and this
                // directory was reached from the home the same way, so what
                // is opened lies under the home whatever is renamed or
                // swapped meanwhile (a link there fails the open). A
                // directory that cannot be opened (vanished, swapped for a
                // link, or below a directory that may be listed but not
                // searched, so that its canonical path cannot be resolved
                // either) is neither offered nor entered.
                std::optional<Dir> child = open_child(*dir, name, len);
                if (!child) continue;

                if (offered) {
                    bool accepted;
                    try {
                        accepted = visitor_.offer(*child);
                    } catch (...) {
                        // The visitor failed on this directory: treat it as
                        // taken rather than walk into it.
                        accepted = true;
                    }
                    if (accepted || !enter) continue;
                }
                found.push_back(pending_child(dir, *child, name, len, child_level));
            }
        }
    }

    DirectoryVisitor& visitor_;
    std::atomic<bool> budget_spent_{false};
    std::atomic<std::size_t> held_{0};
    const Clock::time_point deadline_;
    const unsigned depth_limit_;
    const std::optional<dev_t> leaves_;
    const bool offers_leaves_;

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::vector<Work> stack_;
    std::atomic<std::size_t> pending_{0};  // directories on a stack or being listed
    std::atomic<std::size_t> idle_{0};     // workers waiting for work
};

// The home's device when its file system counts subdirectories in a
// directory's link count (2 for a directory without any): ext2/3/4, XFS and
// tmpfs. Elsewhere (btrfs, network and overlay file systems, FUSE) the count
// says nothing of the kind.
std::optional<dev_t> leaf_counting_device(const Dir& home) {
    constexpr unsigned long kExt = 0xEF53;
    constexpr unsigned long kXfs = 0x58465342;
    constexpr unsigned long kTmpfs = 0x01021994;
    struct statfs fs;
    struct stat st;
    if (::fstatfs(home.fd(), &fs) != 0 || ::fstat(home.fd(), &st) != 0) return std::nullopt;
    const auto type = static_cast<unsigned long>(fs.f_type);
    if (type != kExt && type != kXfs && type != kTmpfs) return std::nullopt;
    return st.st_dev;
}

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

void walk_directories(const Dir& home, std::chrono::nanoseconds budget, unsigned depth_limit,
                      Parallelism parallelism, DirectoryVisitor& visitor) {
    try {
        if (!home.valid()) return;
        const Clock::time_point start = Clock::now();
        const Clock::time_point deadline =
            budget <= std::chrono::nanoseconds::zero() ? start : start + budget;

        Walk walk(visitor, deadline, depth_limit, leaf_counting_device(home));
        // The caller owns the home's handle for the whole walk.
        walk.push_root(DirRef(DirRef(), &home));

        const unsigned threads = thread_count(parallelism);
        if (threads <= 1) {
            walk.run_worker();
        } else {
            // Each pool thread reads as the calling thread does.
            const ThreadIdentity identity = current_thread_identity();
            std::vector<std::thread> pool;
            pool.reserve(threads);
            for (unsigned i = 0; i < threads; ++i) {
                try {
                    pool.emplace_back([&walk, &identity] {
                        AdoptIdentity adopt(identity);
                        // A thread that cannot read as its caller reads
                        // nothing: it stops the walk and only helps drain it.
                        if (!adopt.ok()) walk.stop();
                        walk.run_worker();
                    });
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
