// The Homebrew collector with a fake brew and a fake osqueryi on a test PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "collectors/homebrew.hpp"
#include "probes/registry.hpp"
#include "fixtures.hpp"

namespace fs = std::filesystem;
using namespace nimbrel_endpoint_cli;
using namespace std::chrono_literals;
using collectors::Component;
using collectors::PackageDetails;
namespace brew = collectors::homebrew;

using nimbrel_test::LogCapture;
using nimbrel_test::read_file;
using nimbrel_test::TempDir;
using nimbrel_test::write_script;

namespace {

// (name, version, purl, paths) of a component.
using Row = std::tuple<std::string, std::string, std::string, std::vector<std::string>>;

// Flattens a component into a tuple that can be compared and printed in one step. A component
// without details gives an empty path list, and details of a kind other than PackageDetails make
// std::get throw, so a wrong kind cannot pass as "no paths".
Row row(const Component& c) {
    std::vector<std::string> paths;
    if (c.details) paths = std::get<PackageDetails>(*c.details).paths;
    return {c.name, c.version, c.purl, paths};
}

// Keeps the order of the input, so a comparison of rows also checks the order in which components
// are reported.
std::vector<Row> rows(const std::vector<Component>& cs) {
    std::vector<Row> out;
    for (const Component& c : cs) out.push_back(row(c));
    return out;
}

// The quotes around EOF stop the shell from expanding anything in the text. The result ends in a
// line feed, so a caller can append another command, as in `cat_heredoc(...) + "exit 1"`. The text
// must not hold a line that is just EOF.
std::string cat_heredoc(const std::string& text) { return "cat <<'EOF'\n" + text + "\nEOF\n"; }

// A fake brew whose answers are shell snippets; every call is recorded in
// `ran` as "<working dir>|<NIMBREL_API_KEY or unset>|<arguments>".
struct FakeBrew {
    // Must stay the first member: `bin` and `ran` are built from t.path(), and members are
    // initialised in the order they are declared.
    TempDir t;
    fs::path bin = t.path() / "bin";
    fs::path ran = t.path() / "ran";

    // Each answer is pasted into a branch of the script's case statement. The directories have
    // usable defaults; a listing left empty prints nothing.
    struct Answers {
        std::string cellar = "echo /opt/brew/Cellar";
        std::string caskroom = "echo /opt/brew/Caskroom";
        std::string formulae;
        std::string casks;
    };

    explicit FakeBrew(const Answers& a) {
        // The call is recorded before the case statement, so a call that fails or is cut off still
        // shows up in `ran`. `${NIMBREL_API_KEY-unset}` prints "unset" only when the variable does
        // not exist; an empty one would leave the field empty. Arguments that match no branch exit
        // with 9, so a changed command line gives no answer instead of a wrong one.
        write_script(bin / "brew",
                     "echo \"$(pwd -P)|${NIMBREL_API_KEY-unset}|$*\" >> '" + ran.string() + "'\n"
                     "case \"$*\" in\n"
                     "  --cellar) " + a.cellar + "\n ;;\n"
                     "  --caskroom) " + a.caskroom + "\n ;;\n"
                     "  'list --full-name --formula --versions') " + a.formulae + "\n ;;\n"
                     "  'list --full-name --cask --versions') " + a.casks + "\n ;;\n"
                     "  *) exit 9 ;;\n"
                     "esac\n");
    }

    // The path names just the fake's folder, so a brew installed on the machine is not found
    // through it.
    collectors::Context context() const {
        collectors::Context c;
        c.path = bin.string();
        return c;
    }

    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::string text = read_file(ran);
        std::size_t start = 0;
        // Takes text only up to a line feed, so an unfinished last line is left out. For "a\nb\n"
        // the line feeds are at 1 and 3: the pieces are "a" from 0 and "b" from 2, and the search
        // from 4 ends the loop.
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            out.push_back(text.substr(start, nl - start));
        }
        return out;
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Lines and components

TEST(BrewLine, ParsesNamesTapsAndVersions) {
    using P = std::vector<std::string>;
    const std::optional<std::string> cellar = "/opt/brew/Cellar";
    struct Case {
        std::string line;
        // The Cellar or Caskroom directory. Without it the name, version and URL stay the same and
        // the paths are empty.
        std::optional<std::string> base;
        std::vector<Row> want;
    };
    const std::vector<Case> cases = {
        {"git 2.43.0", cellar, {{"git", "2.43.0", "pkg:brew/git@2.43.0", P{"/opt/brew/Cellar/git/2.43.0"}}}},
        {"git 2.43.0", std::nullopt, {{"git", "2.43.0", "pkg:brew/git@2.43.0", P{}}}},
        {"node 20.1.0  21.0.0\t22.0.0_1",
         cellar,
         {{"node", "20.1.0", "pkg:brew/node@20.1.0", P{"/opt/brew/Cellar/node/20.1.0"}},
          {"node", "21.0.0", "pkg:brew/node@21.0.0", P{"/opt/brew/Cellar/node/21.0.0"}},
          {"node", "22.0.0_1", "pkg:brew/node@22.0.0_1", P{"/opt/brew/Cellar/node/22.0.0_1"}}}},
        {"owner/repo/tool 1.2",
         cellar,
         {{"tool", "1.2", "pkg:brew/owner/repo/tool@1.2", P{"/opt/brew/Cellar/tool/1.2"}}}},
        {"python@3.11 3.11.7", cellar,
         {{"python@3.11", "3.11.7", "pkg:brew/python%403.11@3.11.7", P{"/opt/brew/Cellar/python@3.11/3.11.7"}}}},
        {"lonely", cellar, {{"lonely", "", "pkg:brew/lonely", P{}}}},
        {"lonely   ", cellar, {{"lonely", "", "pkg:brew/lonely", P{}}}},
        {"Foo_Bar 1.0", cellar, {{"Foo_Bar", "1.0", "pkg:brew/Foo_Bar@1.0", P{"/opt/brew/Cellar/Foo_Bar/1.0"}}}},
        {" git 1.0", cellar, {}},
        {"", cellar, {}},
        {"owner/repo/ 1.0", cellar, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(rows(brew::parse_brew_line(c.line, c.base)), c.want) << c.line;
}

TEST(BrewLine, DropsBlankNamesWithAWarning) {
    // Has to exist before the calls below, since it is their log lines that are counted.
    LogCapture logs("warn");
    // A name of spaces counts as empty, because names are trimmed before the check.
    EXPECT_FALSE(brew::make_brew_component("  ", "1.0", std::nullopt, std::nullopt));
    // What follows the last slash is the name, and here that is nothing, so the tap alone does not
    // make a package.
    EXPECT_TRUE(brew::parse_brew_line("owner/repo/ 1.0", std::nullopt).empty());
    // One line for each of the two calls above.
    EXPECT_EQ(logs.lines_with("dropping package with empty name").size(), 2u);
    EXPECT_EQ(logs.lines_with("collector=\"homebrew\"").size(), 2u);

    // Name and version are trimmed, and the tap goes into the URL between "pkg:brew/" and the
    // name. The component's namespace stays "brew" whatever the tap is.
    auto c = brew::make_brew_component(" wget ", " 1.21 ", "homebrew/core", "/p");
    // Stops the test here on an empty result, as the next statement dereferences it.
    ASSERT_TRUE(c);
    // Compares the whole text, so a change in the order of the keys fails as well as a change in
    // the values.
    EXPECT_EQ(collectors::components_to_json_text({*c}),
              R"([{"type":"package","provider":"brew","namespace":"brew","name":"wget","version":"1.21",)"
              R"("purl":"pkg:brew/homebrew/core/wget@1.21","details":{"type":"package","paths":["/p"]}}])");
}

TEST(BrewListing, SplitsLinesAndRefusesOutputThatIsNotUtf8) {
    const std::optional<std::string> base = "/c";
    // One input covers a CRLF ending, a plain line feed, a blank line that is skipped and a last
    // line without any ending.
    EXPECT_EQ(rows(brew::parse_brew_listing("a 1\r\nb 2\n\nc 3", base)),
              (std::vector<Row>{{"a", "1", "pkg:brew/a@1", {"/c/a/1"}},
                                {"b", "2", "pkg:brew/b@2", {"/c/b/2"}},
                                {"c", "3", "pkg:brew/c@3", {"/c/c/3"}}}));
    // A "\r" without a line feed after it is white space after the version.
    EXPECT_EQ(rows(brew::parse_brew_listing("a 1\r", base)),
              (std::vector<Row>{{"a", "1", "pkg:brew/a@1", {"/c/a/1"}}}));
    EXPECT_TRUE(brew::parse_brew_listing("", base).empty());
    EXPECT_TRUE(brew::parse_brew_listing("\n", base).empty());

    LogCapture logs("warn");
    // The byte 0xff cannot occur in UTF-8. The check covers the whole output, so the good first
    // line is lost too, with a single warning.
    EXPECT_TRUE(brew::parse_brew_listing("good 1\nbad\xff 2\n", base).empty());
    EXPECT_EQ(logs.lines_with("brew stdout was not valid UTF-8; skipping").size(), 1u);
}

// ---------------------------------------------------------------------------
// The collector through brew

TEST(HomebrewCollector, ListsFormulaeThenCasksThroughBrew) {
    FakeBrew::Answers a;
    // The listing exits with 1 after printing, and its rows are still expected below: a listing is
    // judged by its output. A directory query that exits with 1 is ignored even when it printed a
    // path.
    a.formulae = cat_heredoc("git 2.43.0\nowner/repo/tool 1.2\npython@3.11 3.11.6 3.11.7\nbare") + "exit 1";
    a.casks = cat_heredoc("firefox 120.0\ngit 2.43.0");
    FakeBrew f(a);
    nimbrel_test::ScopedEnv env;
    // Set in the test's own environment, so that "unset" in the recorded calls shows the key is
    // taken away before brew starts.
    env.set("NIMBREL_API_KEY", "secret-key");

    auto found = brew::HomebrewCollector(f.context()).collect();
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(rows(found.value()),
              (std::vector<Row>{
                  {"git", "2.43.0", "pkg:brew/git@2.43.0", {"/opt/brew/Cellar/git/2.43.0"}},
                  {"tool", "1.2", "pkg:brew/owner/repo/tool@1.2", {"/opt/brew/Cellar/tool/1.2"}},
                  {"python@3.11", "3.11.6", "pkg:brew/python%403.11@3.11.6", {"/opt/brew/Cellar/python@3.11/3.11.6"}},
                  {"python@3.11", "3.11.7", "pkg:brew/python%403.11@3.11.7", {"/opt/brew/Cellar/python@3.11/3.11.7"}},
                  {"bare", "", "pkg:brew/bare", {}},
                  {"firefox", "120.0", "pkg:brew/firefox@120.0", {"/opt/brew/Caskroom/firefox/120.0"}},
                  // No de-duplication here: the probe merges by package URL.
                  {"git", "2.43.0", "pkg:brew/git@2.43.0", {"/opt/brew/Caskroom/git/2.43.0"}},
              }));
    // Run from "/", in this order, without the API key.
    EXPECT_EQ(f.calls(), (std::vector<std::string>{
                             "/|unset|--cellar",
                             "/|unset|--caskroom",
                             "/|unset|list --full-name --formula --versions",
                             "/|unset|list --full-name --cask --versions",
                         }));
}

TEST(HomebrewCollector, DirectoryQueriesThatFailLeaveThatKindWithoutPaths) {
    struct Case {
        std::string name, cellar;
    };
    // Four ways to give no usable directory: a good path with a failing exit status, nothing but
    // white space, a byte that is not UTF-8 (octal 377 is 0xff), and no answer within the limit.
    const std::vector<Case> cases = {
        {"fails", "echo /opt/brew/Cellar; exit 1"},
        {"blank", "printf '  \\n'"},
        {"not utf-8", "printf '/opt/\\377\\n'"},
        {"hangs", "sleep 5"},
    };
    for (const auto& c : cases) {
        FakeBrew::Answers a;
        a.cellar = c.cellar;
        a.formulae = "echo 'git 2.43.0'";
        a.casks = "echo 'iterm2 3.4'";
        FakeBrew f(a);
        auto context = f.context();
        // Far below the five seconds of the "hangs" case, yet ample for the echo that answers the
        // Caskroom query under the same limit.
        context.limits.brew_dir = 300ms;
        auto found = brew::HomebrewCollector(context).collect();
        ASSERT_TRUE(found.ok());
        // git is still listed, just without a path, and iterm2 keeps its Caskroom path: one failed
        // query affects neither the other one nor the listings.
        EXPECT_EQ(rows(found.value()), (std::vector<Row>{{"git", "2.43.0", "pkg:brew/git@2.43.0", {}},
                                                         {"iterm2", "3.4", "pkg:brew/iterm2@3.4",
                                                          {"/opt/brew/Caskroom/iterm2/3.4"}}}))
            << c.name;
    }
}

TEST(HomebrewCollector, ListingsThatCannotBeUsedGiveNothingOfTheirKind) {
    FakeBrew::Answers a;
    // The shell's printf turns \377 into the byte 0xff. It is on the second line, but git on the
    // first line is lost with it.
    a.formulae = "printf 'git 2.43.0\\nbad\\377 1\\n'";
    a.casks = "echo 'iterm2 3.4'";
    FakeBrew f(a);
    LogCapture logs("info");
    auto found = brew::HomebrewCollector(f.context()).collect();
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(rows(found.value()),
              (std::vector<Row>{{"iterm2", "3.4", "pkg:brew/iterm2@3.4", {"/opt/brew/Caskroom/iterm2/3.4"}}}));
    // One warning, for the formula listing; the cask listing is read as usual.
    EXPECT_EQ(logs.lines_with("brew stdout was not valid UTF-8; skipping").size(), 1u);
    // Inside the collector's span.
    EXPECT_EQ(logs.lines_with("collect{collector=\"homebrew\"}: nimbrel_endpoint_cli::collectors::homebrew: "
                              "brew stdout was not valid UTF-8; skipping")
                  .size(),
              1u)
        << logs.text();

    // No brew on PATH, or brew only in a relative PATH entry: nothing runs.
    auto nowhere = f.context();
    // This folder is not created, so the search has nothing to find in it.
    nowhere.path = (f.t.path() / "empty").string();
    EXPECT_TRUE(brew::HomebrewCollector(nowhere).collect().value().empty());
    // The leading ":" adds an empty entry, which by shell custom means the current directory, and
    // the second entry is a relative path that really leads to the fake brew. An empty result
    // therefore shows that the entry was refused, not that brew was absent.
    nowhere.path = ":" + fs::relative(f.bin, fs::current_path()).string();
    EXPECT_TRUE(brew::HomebrewCollector(nowhere).collect().value().empty());
    EXPECT_TRUE(brew::HomebrewCollector(collectors::Context{}).collect().value().empty());
}

TEST(HomebrewCollector, TheTwoListingsShareOneDeadline) {
    // The directory queries have their own limits: they do not use up the
    // listings' budget.
    {
        FakeBrew::Answers a;
        a.cellar = "sleep 0.8; echo /c";
        a.caskroom = "sleep 0.8; echo /k";
        a.formulae = "echo 'git 1'";
        a.casks = "echo 'iterm2 3'";
        FakeBrew f(a);
        auto context = f.context();
        context.limits.brew_dir = 3s;
        context.limits.brew_listings = 1200ms;
        auto found = brew::HomebrewCollector(context).collect();
        EXPECT_EQ(rows(found.value()), (std::vector<Row>{{"git", "1", "pkg:brew/git@1", {"/c/git/1"}},
                                                         {"iterm2", "3", "pkg:brew/iterm2@3", {"/k/iterm2/3"}}}));
    }
    // A slow formula listing leaves the casks less than they need.
    {
        FakeBrew::Answers a;
        a.formulae = "sleep 1.5; echo 'git 1'";
        a.casks = "sleep 1.5; echo 'iterm2 3'";
        FakeBrew f(a);
        auto context = f.context();
        context.limits.brew_listings = 2500ms;
        const auto start = std::chrono::steady_clock::now();
        auto found = brew::HomebrewCollector(context).collect();
        // The budget and a margin for a loaded machine: nothing waits longer.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(rows(found.value()),
                  (std::vector<Row>{{"git", "1", "pkg:brew/git@1", {"/opt/brew/Cellar/git/1"}}}));
    }
    // A formula listing that overruns the budget: no formulae, and the
    // casks run with no time left.
    {
        FakeBrew::Answers a;
        a.formulae = "sleep 5; echo 'git 1'";
        a.casks = "echo 'iterm2 3'";
        FakeBrew f(a);
        auto context = f.context();
        context.limits.brew_listings = 500ms;
        const auto start = std::chrono::steady_clock::now();
        auto found = brew::HomebrewCollector(context).collect();
        // Well before the formula listing's own 5 seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
        EXPECT_TRUE(found.value().empty());
    }
}

// ---------------------------------------------------------------------------
// The collector through osquery

TEST(HomebrewCollector, OsqueryRowsComeFirst) {
    struct Case {
        std::string name, osquery_script;
        std::vector<Row> want;
        // Whether any brew call is expected; the directory queries count as well.
        bool brew_runs;
        std::size_t warnings;
    };
    // Of these five rows the second has no name and the third a blank one, so three remain. The
    // path comes from "prefix" and not from "path", so "/x" must not appear, and an empty or
    // absent prefix gives no path. " jq " and " 3.11.7 " are trimmed.
    const std::string rows_json =
        R"([{"name":"git","version":"2.43.0","path":"/x","prefix":"/opt/brew/Cellar/git/2.43.0"},)"
        R"({"version":"9"},{"name":"  ","version":"1"},{"name":" jq ","prefix":""},{"name":"python@3.11","version":" 3.11.7 "}])";
    // The warning is for a blank name; a row without a name is dropped silently, which is why two
    // dropped rows count as 1. Falling back to brew depends on whether osquery returned rows, not
    // on whether any survived: "only dropped rows" ends empty without brew, while an empty array,
    // a failure and unreadable output all lead to brew.
    const std::vector<Case> cases = {
        {"rows",
         cat_heredoc(rows_json),
         {{"git", "2.43.0", "pkg:brew/git@2.43.0", {"/opt/brew/Cellar/git/2.43.0"}},
          {"jq", "", "pkg:brew/jq", {}},
          {"python@3.11", "3.11.7", "pkg:brew/python%403.11@3.11.7", {}}},
         false,
         1},
        {"only dropped rows", cat_heredoc(R"([{"name":" "},{"version":"1"}])"), {}, false, 1},
        {"no rows", "echo '[]'", {{"from-brew", "1", "pkg:brew/from-brew@1", {"/opt/brew/Cellar/from-brew/1"}}}, true, 0},
        {"fails", "exit 1", {{"from-brew", "1", "pkg:brew/from-brew@1", {"/opt/brew/Cellar/from-brew/1"}}}, true, 0},
        {"garbage", "echo 'not json'", {{"from-brew", "1", "pkg:brew/from-brew@1", {"/opt/brew/Cellar/from-brew/1"}}}, true, 0},
    };
    for (const auto& c : cases) {
        FakeBrew::Answers a;
        a.formulae = "echo 'from-brew 1'";
        // Succeeds without output, so whatever brew adds can only be the one formula "from-brew".
        a.casks = "true";
        FakeBrew f(a);
        // Kept apart from the fake brew's own record, so that `ran` exists only if brew itself was
        // called.
        const fs::path osq_ran = f.t.path() / "osquery-ran";
        // The arguments are written before the case's snippet runs, so they are there even when it
        // exits with 1.
        write_script(f.bin / "osqueryi", "printf '%s\\n' \"$*\" > '" + osq_ran.string() + "'\n" + c.osquery_script);
        auto context = f.context();
        const std::string bin = f.bin.string();
        // The folder is captured by value, so the factory holds its own copy and can be called
        // whenever the collector needs a client.
        context.osquery = [bin] { return osquery::OsqueryClient::create_with(std::nullopt, bin); };
        LogCapture logs("warn");
        auto found = brew::HomebrewCollector(context).collect();
        ASSERT_TRUE(found.ok());
        EXPECT_EQ(rows(found.value()), c.want) << c.name;
        // The fake creates this file on its first call, so its absence proves that brew did not
        // run at all.
        EXPECT_EQ(fs::exists(f.ran), c.brew_runs) << c.name;
        EXPECT_EQ(logs.lines_with("dropping package with empty name").size(), c.warnings) << c.name;
        // Fixes the exact command line, with the query after --json. Each run overwrites the file,
        // so it holds the last call.
        EXPECT_EQ(read_file(osq_ran), "--json " + std::string(brew::kOsquerySql) + "\n");
    }
}

// ---------------------------------------------------------------------------
// The "homebrew" probe

TEST(HomebrewProbe, MergesFormulaAndCaskOfOneUrl) {
    FakeBrew::Answers a;
    // git 2.43.0 is both a formula and a cask here, which gives two components with the same URL
    // and different folders.
    a.formulae = cat_heredoc("git 2.43.0\nwget 1.21");
    a.casks = cat_heredoc("git 2.43.0");
    FakeBrew f(a);
    auto probes = probes::build_probes(std::vector<fs::path>{f.t.path() / "home"}, f.context(), std::nullopt);
    // Searched by name, so the test does not depend on the probe's place in the list.
    auto it = std::find_if(probes.begin(), probes.end(), [](const auto& p) { return p->name() == "homebrew"; });
    ASSERT_NE(it, probes.end());
    auto out = (*it)->run();
    ASSERT_TRUE(out.ok());
    const auto& comps = std::get<std::vector<Component>>(out.value().value);
    // The merged git stays where it was first seen and holds both paths, the Cellar one first
    // because formulae are listed before casks.
    EXPECT_EQ(rows(comps), (std::vector<Row>{
                               {"git", "2.43.0", "pkg:brew/git@2.43.0",
                                {"/opt/brew/Cellar/git/2.43.0", "/opt/brew/Caskroom/git/2.43.0"}},
                               {"wget", "1.21", "pkg:brew/wget@1.21", {"/opt/brew/Cellar/wget/1.21"}},
                           }));
}
