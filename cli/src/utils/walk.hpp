// The parallel, time-bounded walk of one user's home directory.
//
// walk_home searches a home for directories that a visitor accepts (a
// node_modules tree, a virtual environment, ...) and gathers what the
// visitor returns for them. The walk itself knows nothing of packages: it
// decides which directories are examined, hands each one to the visitor and
// does not descend into a directory the visitor accepted. The engine,
// walk_directories, is not a template; walk_home adds the gathering of the
// visitor's items of any type.
//
// Every directory is opened relative to the handle of the directory it was
// listed in, never following a link; the visitor is handed that handle, so
// that it reads what it accepts through descriptors too and never opens the
// path again. The walk's threads read with the identity of the thread that
// started the walk (utils/fs_identity.hpp).
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/home_fs.hpp"

namespace nimbrel_endpoint_cli::utils {

// How many threads list directories during one walk.
struct Parallelism {
    enum class Kind {
        Automatic,  // one thread per usable processor (one when unknown)
        Serial,     // the calling thread alone
        Fixed,      // `threads` threads; fewer than 2 means serial
    };
    Kind kind = Kind::Automatic;
    unsigned threads = 0;

    static constexpr Parallelism automatic() { return {Kind::Automatic, 0}; }
    static constexpr Parallelism serial() { return {Kind::Serial, 1}; }
    static constexpr Parallelism fixed(unsigned n) { return {Kind::Fixed, n}; }
};

// What the walk offers each directory to: the directory's handle, whose
// path() is the path as walked (the home's path joined with the names met,
// never resolved). Called from the walk's threads, several at a time:
// offer() must be safe to call concurrently. It returns true when it accepts
// the directory (the walk does not descend into it) and false when it
// declines it (the walk lists it when the depth allows). An exception thrown
// by it counts as acceptance. The handle lives only during the call; the
// visitor may list it and open what lies below it.
class DirectoryVisitor {
public:
    virtual bool offer(const Dir& dir) = 0;
    // False when offer() would decline any directory of this name, whatever
    // it holds (a visitor that goes by the name alone, such as one that
    // wants node_modules directories). The walk then does not offer such a
    // directory; it opens it only to list it, and leaves it alone when
    // nothing lies below it to walk (past the depth limit, or a directory
    // whose link count says it holds no subdirectory). The default, true,
    // has every directory offered.
    virtual bool may_accept(std::string_view name) const {
        (void)name;
        return true;
    }
    // False when offer() would decline any directory that holds no
    // subdirectory (a virtual environment always has some). The walk then
    // leaves such a directory alone where its link count tells (ext2/3/4,
    // XFS and tmpfs); elsewhere it is offered as usual.
    virtual bool may_accept_leaf() const { return true; }

protected:
    ~DirectoryVisitor() = default;
};

// Usable processors of this process (its CPU affinity set, else the
// hardware concurrency), or 1 when that cannot be determined.
unsigned usable_processor_count();

// Walks the home `home` (level 0; its entries are level 1). Directories down
// to level depth_limit + 1 are offered to the visitor, directories down to
// level depth_limit are listed. Names beginning with "." are searched;
// symbolic links are never followed, offered or entered; the home itself is
// never offered. Each directory is opened from its parent's descriptor
// without following a link: one that cannot be opened so (it vanished, it
// was swapped for a link, its parent may be listed but not searched, so
// that its canonical path cannot be resolved either) is neither offered nor
// entered. Every directory reached this way lies under the home, whatever
// is renamed meanwhile. Once `budget` has elapsed nothing more is listed or
// offered. Never fails: unreadable or vanished directories are skipped
// silently. Offers are made by its own threads as `parallelism` says, each
// with the calling thread's file-system identity; the order between
// directories is not defined.
void walk_directories(const Dir& home, std::chrono::nanoseconds budget, unsigned depth_limit,
                      Parallelism parallelism, DirectoryVisitor& visitor);

// Given a directory's handle (its path() as walked, not resolved), either
// accepts it and returns its items (possibly none), or declines it
// (nullopt). Called from the walk's threads, several at a time: it must be
// safe to call concurrently. An exception thrown by it counts as acceptance
// with no items.
template <class Item>
using Visitor = std::function<std::optional<std::vector<Item>>(const Dir&)>;

// walk_directories gathering what the visitor returns for the directories it
// accepts: the items of one accepted directory stay together, and the
// directories follow each other in the byte order of their paths, so that
// the result does not depend on which thread finished first. Once the
// budget is spent the items gathered so far are returned.
template <class Item>
std::vector<Item> walk_home(const Dir& home, std::chrono::nanoseconds budget, unsigned depth_limit,
                            Parallelism parallelism, const Visitor<Item>& visitor) {
    if (!visitor) return {};
    class Gather final : public DirectoryVisitor {
    public:
        explicit Gather(const Visitor<Item>& visit) : visit_(visit) {}
        bool offer(const Dir& dir) override {
            std::optional<std::vector<Item>> accepted;
            try {
                accepted = visit_(dir);
            } catch (...) {
                return true;  // taken, with nothing found, rather than walked into
            }
            if (!accepted) return false;
            if (!accepted->empty()) {
                std::string key = dir.path().native();
                std::lock_guard lock(mutex_);
                groups_.emplace_back(std::move(key), std::move(*accepted));
            }
            return true;
        }
        std::vector<Item> take() {
            std::lock_guard lock(mutex_);
            std::stable_sort(groups_.begin(), groups_.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            std::size_t total = 0;
            for (const auto& g : groups_) total += g.second.size();
            std::vector<Item> items;
            items.reserve(total);
            for (auto& g : groups_) {
                items.insert(items.end(), std::make_move_iterator(g.second.begin()),
                             std::make_move_iterator(g.second.end()));
            }
            groups_.clear();
            return items;
        }

    private:
        const Visitor<Item>& visit_;
        std::mutex mutex_;
        std::vector<std::pair<std::string, std::vector<Item>>> groups_;
    };
    try {
        Gather gather(visitor);
        walk_directories(home, budget, depth_limit, parallelism, gather);
        return gather.take();
    } catch (...) {
        return {};
    }
}

// walk_home of the home at `home`, opened as given (a link there is
// followed); a home that cannot be opened yields nothing.
template <class Item>
std::vector<Item> walk_home(const std::filesystem::path& home, std::chrono::nanoseconds budget,
                            unsigned depth_limit, Parallelism parallelism, const Visitor<Item>& visitor) {
    auto dir = Dir::open(home, Links::Follow);
    if (!dir.ok()) return {};
    return walk_home<Item>(dir.value(), budget, depth_limit, parallelism, visitor);
}

}  // namespace nimbrel_endpoint_cli::utils
