// Folding components that carry the same package URL into one.
//
// The rule is the probes' (merge_components_by_paths): for each package URL
// the first component that carries it is kept, and every later one adds
// only its paths (or, where the kept one has no path list of its own, a
// copy of its details). This module holds that rule once, in two forms:
//
// - merge_in_place folds a list, taken in order.
// - OrderedMerge takes blocks of components (the components found in one
//   tree, such as one node_modules directory) from several threads in any
//   order, and gives what merge_in_place gives for the blocks laid end to
//   end in the order of their keys (the trees' paths). A block's components are
//   folded as soon as it is added, so memory holds the merged list and the
//   paths, not every component of every tree, and the result does not
//   depend on which thread finished first.
//
// Both look package URLs up in a hash table and keep a hash index of a kept
// component's paths once its list grows past a handful, so the work stays
// linear in the number of components and paths (a package that 100,000
// projects share costs no more per path than one seen twice).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collectors/mod.hpp"

namespace nimbrel_endpoint_cli::collectors {

// The merge of a list taken in order, in place: the kept components move to
// the front, in the order in which each package URL first came, and the
// list is cut after the last of them.
void merge_in_place(std::vector<Component>& list);

// The merge of blocks given in any order, from any number of threads at
// once, equal to the merge of the blocks in the order of their keys (byte
// order; blocks with equal keys in the order they were added).
class OrderedMerge {
public:
    OrderedMerge();
    ~OrderedMerge();
    OrderedMerge(const OrderedMerge&) = delete;
    OrderedMerge& operator=(const OrderedMerge&) = delete;

    void add(std::string key, std::vector<Component> block);
    // The merged list; call once, after every add has returned.
    std::vector<Component> take();

private:
    struct Block;
    struct Entry;
    class ShardLock;
    struct Shard;
    // Entries are shared out by the hash of their package URL.
    static constexpr std::size_t kShards = 64;
    static std::size_t shard_of(std::uint64_t hash) { return hash >> 58; }  // the top six bits
    static void note(Entry& e, Component&& c, const Block* b, std::uint32_t i, bool lists);
    static void finish(Entry& e, Component& into);

    std::mutex blocks_mutex_;
    std::vector<std::unique_ptr<Block>> blocks_;
    std::unique_ptr<Shard[]> shards_;
};

}  // namespace nimbrel_endpoint_cli::collectors
