// The merge by package URL: its cost with many paths of one component, and
// the merge of blocks given in any order against the merge of the blocks
// laid end to end in key order.
#include "collectors/merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "probes/mod.hpp"

using namespace nimbrel_endpoint_cli;
using collectors::Component;
using collectors::ComponentDetails;
using collectors::PackageDetails;

namespace {

Component with(std::string purl, std::optional<ComponentDetails> details) {
    Component c;
    c.name = purl;
    c.purl = std::move(purl);
    c.details = std::move(details);
    return c;
}

ComponentDetails package(std::vector<std::string> paths) {
    PackageDetails d;
    d.paths = std::move(paths);
    return d;
}

std::vector<std::string> paths_of(const Component& c) { return *collectors::details_paths(*c.details); }

// A random block: package URLs from a small pool, details of every kind the
// rule tells apart (none, agent skill, a path list that is empty, holds one
// path or repeats one, of two variants), paths from a small pool.
std::vector<Component> random_block(std::mt19937& rng) {
    std::uniform_int_distribution<int> size(0, 12), purl(0, 7), kind(0, 6), path(0, 9);
    std::vector<Component> block(static_cast<std::size_t>(size(rng)));
    for (std::size_t i = 0; i < block.size(); ++i) {
        const std::string p = "/p" + std::to_string(path(rng));
        std::optional<ComponentDetails> details;
        switch (kind(rng)) {
            case 0: break;
            case 1: details = collectors::AgentSkillDetails{"agent", "/s" + std::to_string(i)}; break;
            case 2: details = package({}); break;
            case 3: details = package({p, p}); break;
            case 4: details = collectors::IdeDetails{{p}}; break;
            default: details = package({p, "/q" + std::to_string(path(rng))}); break;
        }
        block[i] = with("pkg:npm/x" + std::to_string(purl(rng)), std::move(details));
        block[i].version = std::to_string(i);  // tells which occurrence was kept
    }
    return block;
}

using Blocks = std::vector<std::pair<std::string, std::vector<Component>>>;

// The flat merge of the blocks laid end to end in key order.
std::vector<Component> merged_in_key_order(Blocks blocks) {
    std::sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Component> flat;
    for (auto& [k, block] : blocks) flat.insert(flat.end(), block.begin(), block.end());
    return probes::merge_components_by_paths(std::move(flat));
}

// The ordered merge of the blocks, given in their order from `threads`
// threads, each taking every threads-th block.
std::vector<Component> merged_on_threads(const Blocks& blocks, std::size_t threads) {
    collectors::OrderedMerge merge;
    std::vector<std::thread> running;
    for (std::size_t t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            for (std::size_t i = t; i < blocks.size(); i += threads) merge.add(blocks[i].first, blocks[i].second);
        });
    }
    for (auto& t : running) t.join();
    return merge.take();
}

}  // namespace

TEST(MergeByPaths, OneComponentWithAHundredThousandPaths) {
    // One package seen in 100,000 places, each listed twice: linear in the
    // paths, where a scan of the kept list per path would take minutes.
    constexpr int kPaths = 100'000;
    std::vector<Component> in;
    in.reserve(2 * kPaths + 1);
    in.push_back(with("pkg:npm/shared@1.0.0", package({"/home/u/p0/node_modules/shared", "/own", "/own"})));
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kPaths; ++i) {
            in.push_back(with("pkg:npm/shared@1.0.0",
                              package({"/home/u/p" + std::to_string(i) + "/node_modules/shared"})));
        }
    }
    const auto start = std::chrono::steady_clock::now();
    auto out = probes::merge_components_by_paths(std::move(in));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(20));
    ASSERT_EQ(out.size(), 1u);
    const std::vector<std::string> paths = paths_of(out[0]);
    ASSERT_EQ(paths.size(), static_cast<std::size_t>(kPaths) + 2);
    // The kept list stays as it was, repeats included; the others follow once each, in order.
    EXPECT_EQ(paths[0], "/home/u/p0/node_modules/shared");
    EXPECT_EQ(paths[1], "/own");
    EXPECT_EQ(paths[2], "/own");
    EXPECT_EQ(paths[3], "/home/u/p1/node_modules/shared");
    EXPECT_EQ(paths.back(), "/home/u/p" + std::to_string(kPaths - 1) + "/node_modules/shared");
}

TEST(MergeByPaths, LongListsKeepTheOrderAndTheRule) {
    // Past the length where the kept list gets an index, a path already
    // listed (also one the kept list repeats) is not added again.
    std::vector<Component> in;
    std::vector<std::string> own;
    for (int i = 0; i < 40; ++i) own.push_back("/a" + std::to_string(i % 30));
    in.push_back(with("p", package(own)));
    in.push_back(with("p", package({"/a3", "/b", "/a29", "/b", "/c"})));
    in.push_back(with("p", collectors::IdeDetails{{"/c", "/d"}}));
    auto out = probes::merge_components_by_paths(std::move(in));
    ASSERT_EQ(out.size(), 1u);
    std::vector<std::string> expected = own;
    for (const char* p : {"/b", "/c", "/d"}) expected.emplace_back(p);
    EXPECT_EQ(paths_of(out[0]), expected);
    EXPECT_TRUE(std::holds_alternative<PackageDetails>(*out[0].details));
}

TEST(OrderedMerge, EqualsTheMergeOfTheBlocksInKeyOrder) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 300; ++trial) {
        std::uniform_int_distribution<int> blocks(0, 9), key(0, 20);
        Blocks given;
        const int n = blocks(rng);
        for (int b = 0; b < n; ++b) {
            // Distinct keys, some sharing a prefix ("/k1" and "/k10").
            std::string k;
            do {
                k = "/k" + std::to_string(key(rng));
            } while (std::any_of(given.begin(), given.end(), [&](const auto& g) { return g.first == k; }));
            given.emplace_back(k, random_block(rng));
        }
        const std::vector<Component> expected = merged_in_key_order(given);

        // Given in a shuffled order, from several threads.
        std::shuffle(given.begin(), given.end(), rng);
        ASSERT_EQ(merged_on_threads(given, 3), expected) << "trial " << trial;
    }
}

TEST(OrderedMerge, ManyTreesSharingPackagesEqualTheMergeInOrder) {
    // Long path lists (past the length where they get an index), paths
    // repeated within and across trees, given from several threads.
    Blocks trees;
    for (int t = 0; t < 300; ++t) {
        std::vector<Component> block;
        const std::string dir = "/home/u/p" + std::to_string((t * 7919) % 300) + "/node_modules";
        for (int k = 0; k < 4; ++k) {
            block.push_back(with("pkg:npm/shared" + std::to_string(k), package({dir + "/shared", "/common"})));
        }
        block.push_back(with("pkg:npm/shared0", package({dir + "/nested/shared", dir + "/shared"})));
        trees.emplace_back(dir, std::move(block));
    }
    const std::vector<Component> expected = merged_in_key_order(trees);
    ASSERT_EQ(expected.size(), 4u);
    EXPECT_EQ(paths_of(expected[0]).size(), 601u);

    EXPECT_EQ(merged_on_threads(trees, 4), expected);
}

TEST(OrderedMerge, EqualKeysKeepTheOrderOfAdding) {
    collectors::OrderedMerge merge;
    merge.add("/same", {with("p", package({"/1"}))});
    merge.add("/other", {});
    merge.add("/same", {with("p", package({"/2"})), with("q", std::nullopt)});
    merge.add("/a", {with("q", package({"/0"}))});
    const auto out = merge.take();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].purl, "q");
    EXPECT_EQ(paths_of(out[0]), (std::vector<std::string>{"/0"}));
    EXPECT_EQ(out[1].purl, "p");
    EXPECT_EQ(paths_of(out[1]), (std::vector<std::string>{"/1", "/2"}));
}

TEST(ReleaseComponents, EveryComponentIsLeftEmptyWhateverTheLength) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4097}, std::size_t{50'000}}) {
        std::vector<Component> list;
        for (std::size_t i = 0; i < n; ++i) {
            list.push_back(with("pkg:npm/a-rather-long-package-name@" + std::to_string(i),
                                package({"/home/u/project/node_modules/a-rather-long-package-name"})));
        }
        collectors::release_components(list);
        ASSERT_EQ(list.size(), n);
        for (const Component& c : list) ASSERT_EQ(c, Component{});
    }
}
