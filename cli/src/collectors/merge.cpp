#include "collectors/merge.hpp"

#include "utils/walk.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

namespace nimbrel_endpoint_cli::collectors {

namespace {

// ---------------------------------------------------------------------------
// PathIndex

// Finds a path in a kept component's path list: a plain scan while the list
// is short, a hash index of it once it is longer. The index follows the list
// it is given (entries are only ever appended); reset() it when the list is
// replaced.
class PathIndex {
public:
    // Appends `path` to `paths` unless the list already holds it.
    void append_new(std::vector<std::string>& paths, std::string&& path);
    void reset();

    // The same with the paths' hashes known beforehand (hash_of), so that
    // texts are compared only where hashes match: follow() gives the hashes
    // of the paths the list holds now, append_new the new path's.
    static std::uint32_t hash_of(std::string_view path);
    void follow(std::vector<std::uint32_t> hashes);
    void append_new(std::vector<std::string>& paths, std::string&& path, std::uint32_t hash);

private:
    static constexpr std::size_t kScanLimit = 16;
    // Positions past this do not fit a slot: such a list is only scanned.
    static constexpr std::size_t kMaxIndexed = std::numeric_limits<std::uint32_t>::max() - 1;
    bool contains(const std::vector<std::string>& paths, std::string_view path, std::uint32_t hash) const;
    void insert(std::uint32_t hash, std::size_t at);
    void catch_up(const std::vector<std::string>& paths);

    // (hash << 32) | (position + 1); 0 is an empty slot.
    std::vector<std::uint64_t> slots_;
    std::size_t used_ = 0;
    std::size_t indexed_ = 0;  // paths[0, indexed_) are in the table
    std::vector<std::uint32_t> hashes_;  // of every path of the list, when followed so
    bool hashed_ = false;
};

std::uint32_t PathIndex::hash_of(std::string_view path) {
    const std::size_t h = std::hash<std::string_view>{}(path);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

void PathIndex::reset() {
    slots_.clear();
    used_ = 0;
    indexed_ = 0;
    hashes_.clear();
    hashed_ = false;
}

void PathIndex::follow(std::vector<std::uint32_t> hashes) {
    reset();
    hashes_ = std::move(hashes);
    hashed_ = true;
}

bool PathIndex::contains(const std::vector<std::string>& paths, std::string_view path, std::uint32_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint64_t slot = slots_[i];
        if (slot == 0) return false;
        if (static_cast<std::uint32_t>(slot >> 32) == hash &&
            paths[static_cast<std::uint32_t>(slot) - 1] == path)
            return true;
    }
}

void PathIndex::insert(std::uint32_t hash, std::size_t at) {
    if ((used_ + 1) * 2 > slots_.size()) {
        std::vector<std::uint64_t> old = std::move(slots_);
        slots_.assign(std::max<std::size_t>(64, old.size() * 2), 0);
        const std::size_t mask = slots_.size() - 1;
        for (const std::uint64_t slot : old) {
            if (slot == 0) continue;
            std::size_t i = static_cast<std::uint32_t>(slot >> 32) & mask;
            while (slots_[i] != 0) i = (i + 1) & mask;
            slots_[i] = slot;
        }
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = (std::uint64_t{hash} << 32) | (static_cast<std::uint64_t>(at) + 1);
    ++used_;
}

void PathIndex::catch_up(const std::vector<std::string>& paths) {
    for (; indexed_ < paths.size(); ++indexed_) {
        const std::uint32_t h = hashed_ ? hashes_[indexed_] : hash_of(paths[indexed_]);
        // A path the list already repeats is found at its first place.
        if (slots_.empty() || !contains(paths, paths[indexed_], h)) insert(h, indexed_);
    }
}

void PathIndex::append_new(std::vector<std::string>& paths, std::string&& path) {
    if (hashed_) {
        const std::uint32_t h = hash_of(path);
        append_new(paths, std::move(path), h);
        return;
    }
    if ((slots_.empty() && paths.size() < kScanLimit) || paths.size() >= kMaxIndexed) {
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
        return;
    }
    catch_up(paths);
    const std::uint32_t h = hash_of(path);
    if (contains(paths, path, h)) return;
    paths.push_back(std::move(path));
    insert(h, paths.size() - 1);
    indexed_ = paths.size();
}

void PathIndex::append_new(std::vector<std::string>& paths, std::string&& path, std::uint32_t hash) {
    if (!hashed_ || hashes_.size() != paths.size() || paths.size() >= kMaxIndexed) {
        // Not following this list with its hashes: as without them.
        hashed_ = false;
        hashes_.clear();
        append_new(paths, std::move(path));
        return;
    }
    if (slots_.empty() && paths.size() < kScanLimit) {
        // A short list: its hashes are compared first, the texts only when
        // a hash matches.
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (hashes_[i] == hash && paths[i] == path) return;
        }
    } else {
        catch_up(paths);
        if (contains(paths, path, hash)) return;
        insert(hash, paths.size());
        indexed_ = paths.size() + 1;
    }
    paths.push_back(std::move(path));
    hashes_.push_back(hash);
}

// ---------------------------------------------------------------------------
// The rule

// Folds `dup`, a later component with the package URL of `kept`, into `kept`
// by the merge rule; `index` follows kept's path list.
void fold_duplicate(Component& kept, PathIndex& index, Component&& dup) {
    if (!dup.details) return;
    std::vector<std::string>* dup_paths = details_paths(*dup.details);
    if (dup_paths == nullptr || dup_paths->empty()) return;
    std::vector<std::string>* kept_paths = kept.details ? details_paths(*kept.details) : nullptr;
    if (kept_paths == nullptr) {
        // No details, or agent-skill details without a path list: the
        // duplicate's details whole.
        kept.details = std::move(*dup.details);
        index.reset();
        return;
    }
    for (std::string& p : *dup_paths) index.append_new(*kept_paths, std::move(p));
}

}  // namespace

// ---------------------------------------------------------------------------
// The merge in place

void merge_in_place(std::vector<Component>& list) {
    // An open table of (hash of the package URL, position + 1) of the kept
    // components; 0 is an empty slot.
    std::size_t size = 64;
    while (size < list.size() * 2) size *= 2;
    std::vector<std::pair<std::uint64_t, std::size_t>> slots(size, {0, 0});
    const std::size_t mask = size - 1;
    // The path indexes of the kept components that met a duplicate.
    std::unordered_map<std::size_t, PathIndex> paths;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::uint64_t hash = std::hash<std::string_view>{}(list[i].purl);
        std::size_t at = hash & mask;
        for (; slots[at].second != 0; at = (at + 1) & mask) {
            if (slots[at].first == hash && list[slots[at].second - 1].purl == list[i].purl) break;
        }
        if (slots[at].second != 0) {
            const std::size_t first = slots[at].second - 1;
            fold_duplicate(list[first], paths[first], std::move(list[i]));
            continue;
        }
        // A kept component only ever moves forward, over what was taken
        // already.
        if (kept != i) list[kept] = std::move(list[i]);
        slots[at] = {hash, ++kept};
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
}

// ---------------------------------------------------------------------------
// OrderedMerge
//
// Each package URL has one entry. The merged component of a URL depends on
// its occurrences in key order: the earliest one is kept; after it, each
// occurrence whose details carry a non-empty path list (a "listing" one)
// adds its paths, except that the first listing occurrence gives its whole
// details when the kept one has no path list; the other occurrences add
// nothing. So an entry holds, whatever the order of arrival: the earliest
// occurrence (`best`), the details of the earliest listing occurrence when
// that is not `best` (`head`), and the paths of every listing occurrence
// with its place; take() sorts those and folds them as merge_in_place would.

struct OrderedMerge::Block {
    std::string key;
    std::uint64_t seq = 0;
    std::uint64_t rank = 0;  // set by take()
};

struct OrderedMerge::Entry {
    // The paths of one occurrence that listed some. The first path is held
    // here and not in a list of its own (most lists hold one path), so that
    // the merge at the end reads listings one after the other.
    struct Listing {
        const Block* block = nullptr;
        std::uint32_t index = 0;
        // PathIndex::hash_of of each path, taken while the adding thread has
        // them at hand, so that the merge at the end need not read them.
        std::uint32_t first_hash = 0;
        std::string first;
        struct More {
            std::vector<std::string> paths;
            std::vector<std::uint32_t> hashes;
        };
        std::unique_ptr<More> more;  // the paths after the first, when there are any

        std::size_t size() const { return 1 + (more ? more->paths.size() : 0); }
        std::vector<std::uint32_t> hashes() const {
            std::vector<std::uint32_t> all;
            all.reserve(size());
            all.push_back(first_hash);
            if (more) all.insert(all.end(), more->hashes.begin(), more->hashes.end());
            return all;
        }
        // Appends the paths to `out`, as they were.
        void move_into(std::vector<std::string>& out) {
            out.push_back(std::move(first));
            if (more) {
                for (std::string& p : more->paths) out.push_back(std::move(p));
            }
        }
        // Appends each path `out` does not hold yet.
        void append_new_into(std::vector<std::string>& out, PathIndex& index) {
            index.append_new(out, std::move(first), first_hash);
            if (!more) return;
            for (std::size_t k = 0; k < more->paths.size(); ++k)
                index.append_new(out, std::move(more->paths[k]), more->hashes[k]);
        }
    };
    Component best;  // its purl is the entry's package URL
    const Block* best_block = nullptr;
    std::uint32_t best_index = 0;
    bool best_lists = false;
    std::unique_ptr<ComponentDetails> head;
    const Block* head_block = nullptr;
    std::uint32_t head_index = 0;
    std::vector<Listing> listings;
    std::size_t place = 0;  // in the result, set by take()
};

// A lock held for a few hundred nanoseconds at a time (one block's entries
// of one shard): waiters spin briefly, then yield, rather than sleep in the
// kernel, which costs more than the wait when trees that share their
// packages reach the same shards from every thread at once.
class OrderedMerge::ShardLock {
public:
    void lock() {
        for (unsigned spins = 0; locked_.exchange(true, std::memory_order_acquire);) {
            while (locked_.load(std::memory_order_relaxed)) {
                if (++spins < 128) {
                    __builtin_ia32_pause();
                } else {
                    std::this_thread::yield();
                }
            }
        }
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> locked_{false};
};

// The entries of the package URLs whose hash falls to one shard: an open
// table of (hash, entry) pairs, so that a lookup reads one slot and, on a
// hash match, the one entry.
struct OrderedMerge::Shard {
    struct Slot {
        std::uint64_t hash = 0;
        Entry* entry = nullptr;
    };
    ShardLock lock;
    std::deque<Entry> entries;  // never moved once added
    std::vector<Slot> slots;

    // The entry of `purl` (whose hash is `hash`), added when missing; the
    // caller then gives a fresh entry its `best`, before the next lookup.
    Entry& find_or_add(const std::string& purl, std::uint64_t hash, bool& fresh) {
        if ((entries.size() + 1) * 2 > slots.size()) grow();
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& slot = slots[i];
            if (slot.entry == nullptr) {
                slot = Slot{hash, &entries.emplace_back()};
                fresh = true;
                return *slot.entry;
            }
            if (slot.hash == hash && slot.entry->best.purl == purl) {
                fresh = false;
                return *slot.entry;
            }
        }
    }

    void clear() {
        entries.clear();
        slots.clear();
    }

private:
    void grow() {
        // The larger table is filled before it replaces the old one, so a
        // failed allocation leaves every entry findable.
        std::vector<Slot> larger(std::max<std::size_t>(64, slots.size() * 2), Slot{});
        const std::size_t mask = larger.size() - 1;
        for (const Slot& slot : slots) {
            if (slot.entry == nullptr) continue;
            std::size_t i = slot.hash & mask;
            while (larger[i].entry != nullptr) i = (i + 1) & mask;
            larger[i] = slot;
        }
        slots.swap(larger);
    }
};

namespace {

template <class Block>
bool earlier(const Block* a, std::uint32_t ai, const Block* b, std::uint32_t bi) {
    if (a != b) {
        const int c = a->key.compare(b->key);
        if (c != 0) return c < 0;
        return a->seq < b->seq;
    }
    return ai < bi;
}

}  // namespace

// An occurrence of the entry's package URL at (b, i), its paths already
// listed (`lists`: it had a non-empty path list).
void OrderedMerge::note(Entry& e, Component&& c, const Block* b, std::uint32_t i, bool lists) {
    if (earlier(b, i, e.best_block, e.best_index)) {
        if (e.best_lists) {
            // The earliest listing occurrence so far stops being the kept one.
            e.head = std::make_unique<ComponentDetails>(std::move(*e.best.details));
            e.head_block = e.best_block;
            e.head_index = e.best_index;
        }
        e.best = std::move(c);
        e.best_block = b;
        e.best_index = i;
        e.best_lists = lists;
        if (lists) e.head.reset();
    } else if (lists && !e.best_lists && (!e.head || earlier(b, i, e.head_block, e.head_index))) {
        e.head = std::make_unique<ComponentDetails>(std::move(*c.details));
        e.head_block = b;
        e.head_index = i;
    }
}

OrderedMerge::OrderedMerge() : shards_(new Shard[kShards]) {}

OrderedMerge::~OrderedMerge() = default;

void OrderedMerge::add(std::string key, std::vector<Component> block) {
    if (block.empty()) return;
    if (block.size() > std::numeric_limits<std::uint32_t>::max()) return;  // cannot happen in memory
    const Block* b;
    {
        std::lock_guard lock(blocks_mutex_);
        auto fresh = std::make_unique<Block>();
        fresh->key = std::move(key);
        fresh->seq = blocks_.size();
        blocks_.push_back(std::move(fresh));
        b = blocks_.back().get();
    }
    // Group the block by shard, so that each shard is locked once for it.
    std::vector<std::uint64_t> hashes(block.size());
    std::vector<std::uint32_t> order(block.size());
    std::array<std::uint32_t, kShards + 1> start{};
    for (std::size_t i = 0; i < block.size(); ++i) {
        hashes[i] = std::hash<std::string_view>{}(block[i].purl);
        ++start[shard_of(hashes[i]) + 1];
    }
    for (std::size_t s = 0; s < kShards; ++s) start[s + 1] += start[s];
    {
        std::array<std::uint32_t, kShards> next{};
        for (std::size_t s = 0; s < kShards; ++s) next[s] = start[s];
        for (std::uint32_t i = 0; i < block.size(); ++i) order[next[shard_of(hashes[i])]++] = i;
    }
    for (std::size_t s = 0; s < kShards; ++s) {
        if (start[s] == start[s + 1]) continue;
        Shard& shard = shards_[s];
        std::lock_guard lock(shard.lock);
        for (std::uint32_t k = start[s]; k < start[s + 1]; ++k) {
            const std::uint32_t i = order[k];
            Component& c = block[i];
            std::vector<std::string>* paths = c.details ? details_paths(*c.details) : nullptr;
            const bool lists = paths != nullptr && !paths->empty();
            std::optional<Entry::Listing> listing;
            if (lists) {
                Entry::Listing& l = listing.emplace();
                l.block = b;
                l.index = i;
                l.first_hash = PathIndex::hash_of((*paths)[0]);
                l.first = std::move((*paths)[0]);
                if (paths->size() > 1) {
                    l.more = std::make_unique<Entry::Listing::More>();
                    l.more->paths.reserve(paths->size() - 1);
                    l.more->hashes.reserve(paths->size() - 1);
                    for (std::size_t n = 1; n < paths->size(); ++n) {
                        l.more->hashes.push_back(PathIndex::hash_of((*paths)[n]));
                        l.more->paths.push_back(std::move((*paths)[n]));
                    }
                }
                paths->clear();
            }
            bool fresh = false;
            Entry& e = shard.find_or_add(c.purl, hashes[i], fresh);
            if (fresh) {
                // A new entry gets its kept component before anything that
                // can fail: an allocation that throws below costs this
                // component's paths, never an entry without a component.
                e.best = std::move(c);
                e.best_block = b;
                e.best_index = i;
                e.best_lists = false;
                if (listing) {
                    e.listings.push_back(std::move(*listing));
                    e.best_lists = true;
                }
            } else {
                if (listing) e.listings.push_back(std::move(*listing));
                note(e, std::move(c), b, i, lists);
            }
        }
    }
    // What was not taken goes with `block`, outside every lock.
}

// The merged component of an entry whose blocks are ranked: the kept one,
// with the paths of the listing occurrences in the order of their places.
void OrderedMerge::finish(Entry& e, Component& into) {
    auto& listings = e.listings;
    std::sort(listings.begin(), listings.end(), [](const Entry::Listing& a, const Entry::Listing& b) {
        return a.block != b.block ? a.block->rank < b.block->rank : a.index < b.index;
    });
    Component& kept = into;
    kept = std::move(e.best);
    if (listings.empty()) return;
    std::size_t total = 0;
    for (const Entry::Listing& l : listings) total += l.size();
    PathIndex index;
    std::size_t next = 0;
    std::vector<std::string>* own = kept.details ? details_paths(*kept.details) : nullptr;
    if (e.best_lists) {
        // The kept one's own list, as it was.
        own->reserve(total);
        index.follow(listings[0].hashes());
        listings[0].move_into(*own);
        next = 1;
    } else if (own == nullptr && e.head) {
        // The first listing one's details whole, its list as it was.
        kept.details = std::move(*e.head);
        own = details_paths(*kept.details);
        own->clear();
        own->reserve(total);
        index.follow(listings[0].hashes());
        listings[0].move_into(*own);
        next = 1;
    } else if (own != nullptr) {
        own->reserve(total);  // empty, as the kept one listed nothing
        index.follow({});
    }
    if (own == nullptr) return;
    for (; next < listings.size(); ++next) listings[next].append_new_into(*own, index);
}

std::vector<Component> OrderedMerge::take() {
    std::vector<Block*> sorted;
    {
        std::lock_guard lock(blocks_mutex_);
        sorted.reserve(blocks_.size());
        for (auto& b : blocks_) sorted.push_back(b.get());
    }
    std::sort(sorted.begin(), sorted.end(), [](const Block* a, const Block* b) {
        const int c = a->key.compare(b->key);
        return c != 0 ? c < 0 : a->seq < b->seq;
    });
    for (std::size_t r = 0; r < sorted.size(); ++r) sorted[r]->rank = r;

    // The kept component of each package URL, in the order of the place
    // where it first came: each entry's place in the result is settled
    // first, then the entries are finished shard by shard on several
    // threads (finishing moves every path and frees what the entries held).
    struct Ref {
        std::uint64_t rank;
        std::uint32_t index;
        Entry* entry;
    };
    std::vector<Ref> refs;
    {
        std::size_t total = 0;
        for (std::size_t s = 0; s < kShards; ++s) total += shards_[s].entries.size();
        refs.reserve(total);
    }
    for (std::size_t s = 0; s < kShards; ++s) {
        for (Entry& e : shards_[s].entries) refs.push_back(Ref{e.best_block->rank, e.best_index, &e});
    }
    std::sort(refs.begin(), refs.end(),
              [](const Ref& a, const Ref& b) { return a.rank != b.rank ? a.rank < b.rank : a.index < b.index; });
    for (std::size_t i = 0; i < refs.size(); ++i) refs[i].entry->place = i;
    std::vector<Component> out(refs.size());
    refs = {};

    std::atomic<std::size_t> next_shard{0};
    const auto work = [&] {
        for (std::size_t s; (s = next_shard.fetch_add(1, std::memory_order_relaxed)) < kShards;) {
            for (Entry& e : shards_[s].entries) finish(e, out[e.place]);
            shards_[s].clear();
        }
    };
    std::vector<std::thread> helpers;
    const unsigned want = std::min(8u, utils::usable_processor_count()) - 1;
    for (unsigned t = 0; t < want; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (...) {
            break;  // fewer helpers: the calling thread does the rest
        }
    }
    work();
    for (std::thread& t : helpers) t.join();
    {
        std::lock_guard lock(blocks_mutex_);
        blocks_.clear();
    }
    return out;
}

}  // namespace nimbrel_endpoint_cli::collectors
