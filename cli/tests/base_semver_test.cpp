/*
 * Checks that semantic versions parse strictly, print back unchanged and sort in two ways. The
 * helper v turns text into a Version for the parsing and ordering tests, while the refusal test
 * calls parse itself because it needs the error. compare_precedence treats versions that differ in
 * build metadata alone as equal, and compare_total then breaks that tie, so both must agree
 * wherever precedence already decides. The tests share no state and can run in any order.
 */
#include "utils/semver.hpp"

#include <gtest/gtest.h>

namespace semver = nimbrel_endpoint_cli::utils::semver;

namespace {

// A failed parse is recorded without ending the test, and a default Version is returned, so one
// bad literal may also show up as a failed comparison afterwards. error() is read only when there
// is no value.
semver::Version v(const char* text) {
    auto r = semver::parse(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().display());
    return r.ok() ? r.value() : semver::Version{};
}

}  // namespace

TEST(Semver, ParsesAndPrintsEveryPart) {
    semver::Version x = v("1.22.333-rc.1.x-y+build.007.sha-1");
    EXPECT_EQ(x.major, 1u);
    EXPECT_EQ(x.minor, 22u);
    EXPECT_EQ(x.patch, 333u);
    EXPECT_EQ(x.pre, (std::vector<std::string>{"rc", "1", "x-y"}));
    EXPECT_EQ(x.build, (std::vector<std::string>{"build", "007", "sha-1"}));
    EXPECT_EQ(x.to_string(), "1.22.333-rc.1.x-y+build.007.sha-1");
    // The largest 64-bit value still fits; one more, 18446744073709551616, is among the refused
    // texts below.
    EXPECT_EQ(v("18446744073709551615.0.0").major, UINT64_MAX);
}

TEST(Semver, RefusesWhatIsNotStrictSemver) {
    const char* bad[] = {"", "1", "1.5", "1.2.3.4", "v1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3", "1.2.03",
                         "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3+a..b", "1.2.3-a_b", "1.2.-3",
                         "18446744073709551616.0.0", "1.2.3-rc.1\n", "1.2.3+\xc3\xa9"};
    for (const char* text : bad) {
        auto r = semver::parse(text);
        EXPECT_FALSE(r.ok()) << '"' << text << '"';
        // An unexpected success has no error to read, so the message check is skipped for it.
        if (!r.ok()) {
            EXPECT_FALSE(r.error().display().empty());
        }
    }
    EXPECT_TRUE(semver::parse("1.2.3-0a").ok());   // alphanumeric, not a number with a leading zero
    EXPECT_TRUE(semver::parse("1.2.3+001").ok());  // leading zeros are allowed in build metadata
}

TEST(Semver, PrecedenceFollowsTheStandardsExampleChain) {
    const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0", "10.0.0"};
    // Stops one short of the end because each step also reads chain[i + 1].
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        EXPECT_EQ(semver::compare_precedence(v(chain[i]), v(chain[i + 1])), std::strong_ordering::less)
            << chain[i] << " < " << chain[i + 1];
        EXPECT_EQ(semver::compare_total(v(chain[i]), v(chain[i + 1])), std::strong_ordering::less);
    }
    EXPECT_EQ(semver::compare_precedence(v("11.10.0-rc.1"), v("11.10.0")), std::strong_ordering::less);
    EXPECT_EQ(semver::compare_precedence(v("1.0.0+a"), v("1.0.0+b")), std::strong_ordering::equal);
}

TEST(Semver, TotalOrderComparesBuildMetadataLast) {
    struct Case {
        const char* lower;
        const char* higher;
    } cases[] = {
        {"1.4.0", "1.4.0+build.7"},       // none below some
        {"1.4.0+build.7", "1.4.0+build.8"},
        {"1.4.0+build.9", "1.4.0+build.10"},  // numerically
        {"1.4.0+7", "1.4.0+a"},               // digits below others
        {"1.4.0+a", "1.4.0+a.b"},             // longer is higher
        {"1.4.0+b", "1.4.1"},                 // precedence first
        {"1.4.0-rc.1+zzz", "1.4.0"},
        {"1.4.0+01", "1.4.0+1"},              // equal value, told apart by text
    };
    for (const Case& c : cases) {
        EXPECT_EQ(semver::compare_total(v(c.lower), v(c.higher)), std::strong_ordering::less)
            << c.lower << " < " << c.higher;
        // The swapped call catches a comparison that answers "less" whichever way round it is
        // asked.
        EXPECT_EQ(semver::compare_total(v(c.higher), v(c.lower)), std::strong_ordering::greater);
    }
    EXPECT_EQ(semver::compare_total(v("1.4.0+x.1"), v("1.4.0+x.1")), std::strong_ordering::equal);
}
