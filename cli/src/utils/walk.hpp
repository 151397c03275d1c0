// The parallel, time-bounded walk of one user's home directory.
//
// walk_home searches a home for directories that a visitor accepts (a
// node_modules tree, a virtual environment, ...) and gathers what the
// visitor returns for them. The walk itself knows nothing of packages: it
// decides which directories are examined, hands each one to the visitor and
// does not descend into a directory the visitor accepted.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "collectors/mod.hpp"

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

// Given a directory's path (as walked, not resolved), either accepts it and
// returns its items (possibly none), or declines it (nullopt). Called from
// the walk's threads, several at a time: it must be safe to call
// concurrently. An exception thrown by it counts as acceptance with no items.
using Visitor = std::function<std::optional<std::vector<collectors::Component>>(
    const std::filesystem::path&)>;

// Usable processors of this process (its CPU affinity set, else the
// hardware concurrency), or 1 when that cannot be determined.
unsigned usable_processor_count();

// Walks `home` (level 0; its entries are level 1). Directories down to level
// depth_limit + 1 are offered to the visitor, directories down to level
// depth_limit are listed. Names beginning with "." are searched; symbolic
// links are never followed, offered or entered; the home itself is never
// offered. When the home resolves to a canonical path, only directories that
// lie under it are offered. Once `budget` has elapsed nothing more is listed
// or offered and the items gathered so far are returned. Never fails:
// unreadable or vanished directories are skipped silently. The items of one
// accepted directory stay together; the order between directories is not
// defined.
std::vector<collectors::Component> walk_home(const std::filesystem::path& home,
                                             std::chrono::nanoseconds budget,
                                             unsigned depth_limit, Parallelism parallelism,
                                             Visitor visitor);

}  // namespace nimbrel_endpoint_cli::utils
