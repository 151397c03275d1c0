// The Node configuration engine on fixture homes, with an injected version
// detector: version output, settings files (.npmrc, .yarnrc.yml, .ncurc.*),
// the duration grammars and the alerts with their texts.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "alerts/node_config.hpp"
#include "utils/json_writer.hpp"
#include "log.hpp"
#include "fixtures.hpp"

namespace fs = std::filesystem;
using namespace nimbrel_endpoint_cli;
using namespace nimbrel_endpoint_cli::alerts::node_config;
namespace obs = nimbrel_endpoint_cli::alerts::node_config::observation;
using alerts::Alert;
using nimbrel_test::LogCapture;
using nimbrel_test::ScopedEnv;
using nimbrel_test::TempDir;
using nimbrel_test::write_file;

// Readable test failures.
namespace nimbrel_endpoint_cli::alerts::node_config::observation {
// gtest finds PrintTo by argument-dependent lookup, so these functions must stand in the namespace
// of the observation types. Elsewhere they would be passed over without an error, and failures
// would show raw bytes.
void PrintTo(const Missing&, std::ostream* os) { *os << "Missing"; }
void PrintTo(const KeyAbsent&, std::ostream* os) { *os << "KeyAbsent"; }
void PrintTo(const Unreadable& u, std::ostream* os) { *os << "Unreadable(" << u.reason << ")"; }
// A line is present for .npmrc values only; values from YAML and JSON print "none".
void PrintTo(const Value& v, std::ostream* os) {
    *os << "Value(" << v.raw << ", line " << (v.line ? std::to_string(*v.line) : "none") << ")";
}
}  // namespace nimbrel_endpoint_cli::alerts::node_config::observation

namespace {

// For fixture versions, which have to be valid semver texts; a parse failure is not handled here.
utils::semver::Version v(const std::string& text) { return utils::semver::parse(text).value(); }

// Versions by tool name; records what was asked.
class FakeDetector final : public VersionDetector {
public:
    // The engine takes ownership of its detector, so a test cannot ask the detector afterwards.
    // The questions therefore go to a vector of the test's own, which must outlive the detector;
    // null means that nothing is recorded.
    explicit FakeDetector(std::map<std::string, std::string> versions, std::vector<std::string>* asked = nullptr)
        : versions_(std::move(versions)), asked_(asked) {}
    std::optional<utils::semver::Version> version(std::string_view tool) override {
        // Recorded before the lookup, so that tools without a version are counted as asked too.
        if (asked_ != nullptr) asked_->emplace_back(tool);
        auto it = versions_.find(std::string(tool));
        // A tool that is not in the map behaves like one that is not installed.
        if (it == versions_.end()) return std::nullopt;
        return v(it->second);
    }

private:
    std::map<std::string, std::string> versions_;
    std::vector<std::string>* asked_;
};

// `versions` decides which tools exist for this run. An engine error marks the test as failed but
// still returns an empty list, so callers that index into the result must check its size first
// where a failure could leave it short.
std::vector<Alert> run_engine(std::vector<collectors::Home> homes, std::map<std::string, std::string> versions) {
    auto result = NodeConfigAlertEngine(std::move(homes), std::make_unique<FakeDetector>(std::move(versions))).run();
    EXPECT_TRUE(result.ok());
    return result.ok() ? result.value() : std::vector<Alert>{};
}

// Keeps the engine's order, so comparing the result also checks the order of homes and tools.
std::vector<std::string> descriptions(const std::vector<Alert>& alerts) {
    std::vector<std::string> out;
    for (const Alert& a : alerts) out.push_back(a.description);
    return out;
}

// Any other observation gives a fixed text instead of an exception, so the comparison in the test
// fails with something readable.
std::string reason_of(const FileObservation& o) {
    if (auto* u = std::get_if<obs::Unreadable>(&o)) return u->reason;
    return "(not unreadable)";
}

// Runs `fn` as the unprivileged user nobody (in a child process when the
// test runs as root, so that file permissions apply) and gives its text.
std::string as_unprivileged(const std::function<std::string()>& fn) {
    // File permissions already apply to an ordinary user, so no child is needed then.
    if (::geteuid() != 0) return fn();
    // The child has its own copy of the memory, so the text that `fn` returns can reach the test
    // only through a pipe.
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. If any step fails the child ends without writing, and the parent gets an empty
        // text, which matches no expected one.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const std::string text = fn();
        // The child leaves through _exit in each case, so it neither runs the test program's exit
        // handlers nor flushes output buffers it inherited from the parent.
        if (::write(fds[1], text.data(), text.size()) < 0) ::_exit(3);
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its copy of the write end by now. If it were still open, read would
    // never see the end of the pipe and the loop below would hang.
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // The child is reaped only after the pipe has been read to its end; waiting first could block
    // for ever if the text were larger than the pipe's buffer.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

// Gives mode 0755. Another user needs the search permission on every folder along a path, or the
// access already fails at a parent folder and the test would see the wrong error.
void open_to_all(const fs::path& p) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
}

const std::string kNpm = "npm", kPnpm = "pnpm", kYarn = "yarn", kNcu = "ncu";
const std::map<std::string, std::string> kAllTools = {
    {"npm", "11.10.0"}, {"pnpm", "10.16.1"}, {"yarn", "4.11.0"}, {"ncu", "17.0.0"}};

}  // namespace

// ---------------------------------------------------------------------------
// Versions and detection

TEST(NodeConfigVersions, VersionOutput) {
    struct Case {
        std::string out;
        std::optional<std::string> version;
    };
    // The first line that is not blank after trimming decides, and one lower-case "v" before the
    // version is allowed. In the third case the empty line and the line of spaces are passed over,
    // "10.16.1" is taken and "ignored" is never looked at.
    const std::vector<Case> cases = {
        {"v11.10.0\n", "11.10.0"},
        {"11.10.0", "11.10.0"},
        {"\n  \r\n  10.16.1  \r\nignored\n", "10.16.1"},
        {"npm 11.10.0\n", std::nullopt},  // the whole trimmed line must be a version
        {"vv1.2.3\n", std::nullopt},
        {"V1.2.3\n", std::nullopt},
        {"garbage\n1.2.3\n", std::nullopt},  // later lines are not tried
        {"1.2\n", std::nullopt},
        {"4.11.0-rc.1+git.5\n", "4.11.0-rc.1+git.5"},
        {"", std::nullopt},
        {"\n\n", std::nullopt},
        {"\xff\xfe\n", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_version_output(c.out);
        // Must be an ASSERT: the expected version is dereferenced below whenever a version was
        // found.
        ASSERT_EQ(got.has_value(), c.version.has_value()) << c.out;
        if (got) {
            EXPECT_EQ(got->to_string(), *c.version) << c.out;
        }
    }
}

TEST(NodeConfigVersions, DetectionKeepsToolsAtTheirMinimumInToolOrder) {
    std::vector<std::string> asked;
    // A semver prerelease sorts before its release, so 11.10.0-rc.1 is below npm's minimum 11.10.0
    // and the pnpm beta is below 10.16.0. Yarn and ncu are exactly at their minimums, which is
    // enough.
    FakeDetector detector({{"npm", "11.10.0-rc.1"}, {"pnpm", "10.16.0-beta.1"}, {"yarn", "4.10.0"}, {"ncu", "17.0.0"}},
                          &asked);
    auto detected = detect_tools(detector);
    // Each tool is asked once, in tool order, whether or not it turns out to be kept.
    EXPECT_EQ(asked, (std::vector<std::string>{"npm", "pnpm", "yarn", "ncu"}));
    ASSERT_EQ(detected.size(), 2u);
    EXPECT_EQ(detected[0].tool, Tool::Yarn);
    EXPECT_EQ(detected[1].tool, Tool::Ncu);

    // Build metadata does not count in semver precedence, so 11.10.0+build.1 equals the minimum
    // and npm stays. Yarn 3.9.9 and ncu 16.99.0 fall below theirs.
    FakeDetector newer({{"npm", "11.10.0+build.1"}, {"pnpm", "10.16.1"}, {"yarn", "3.9.9"}, {"ncu", "16.99.0"}});
    detected = detect_tools(newer);
    ASSERT_EQ(detected.size(), 2u);
    EXPECT_EQ(detected[0].tool, Tool::Npm);
    EXPECT_EQ(detected[1].tool, Tool::Pnpm);
    EXPECT_EQ(detected[1].version.to_string(), "10.16.1");
}

TEST(NodeConfigVersions, RealDetectorRunsToolVersionFromPath) {
    TempDir t;
    const fs::path bin = t.path() / "bin";
    // Run with "--version" alone, from "/", without the API key.
    nimbrel_test::write_executable(bin / "npm", "#!/bin/sh\n[ \"$*\" = --version ] || exit 9\n[ \"$(pwd)\" = / ] || exit 8\n"
                                                "[ -z \"${NIMBREL_API_KEY+set}\" ] || exit 7\necho v11.12.0\n");
    ScopedEnv env;
    // Set in this process to prove that the detector removes it for the tool. The npm script tests
    // with ${NIMBREL_API_KEY+set}, which is empty only when the variable does not exist, so even
    // an empty value would make it exit with 7 and give no version.
    env.set("NIMBREL_API_KEY", "secret");
    nimbrel_test::write_executable(bin / "pnpm", "#!/bin/sh\necho 10.20.0; exit 1\n");  // failing status
    // exec replaces the shell, so the process the detector started is itself the one that sleeps,
    // for 5 seconds against a limit of 300 milliseconds.
    nimbrel_test::write_executable(bin / "yarn", "#!/bin/sh\nexec sleep 5\n");           // too slow
    // Prints two blank lines first, as parse_version_output must cope with them in real output
    // too.
    nimbrel_test::write_executable(bin / "ncu", "#!/bin/sh\nprintf '\\n\\n17.1.0\\n'\n");
    // The tools are looked up in the given search path, so the machine's own npm or yarn plays no
    // part.
    RealVersionDetector detector({bin.string(), std::chrono::milliseconds(300)});
    EXPECT_EQ(detector.version("npm").value().to_string(), "11.12.0");
    EXPECT_FALSE(detector.version("pnpm"));
    EXPECT_FALSE(detector.version("yarn"));
    EXPECT_EQ(detector.version("ncu").value().to_string(), "17.1.0");
    EXPECT_FALSE(detector.version("missing-tool"));
}

// ---------------------------------------------------------------------------
// .npmrc

TEST(NodeConfigNpmrc, LinesKeysValuesAndNumbers) {
    // The last line has no newline and must still be read. Line numbers count all lines, including
    // comments, section headers and those without a usable setting.
    const std::string text =
        "; comment\n"
        "# comment\n"
        "  MIN-RELEASE-AGE  =  \"7\"  \r\n"
        "[section]\n"
        "[not a header=1\n"
        "=no key\n"
        "no equals sign\n"
        "\n"
        "min-release-age=9\n"
        "quoted='3'\n"
        "one=\"\n"
        "empty=\n"
        "a=b=c";
    // Lines split at the first "=", so "a=b=c" gives "b=c". Only a matching pair of double quotes
    // is removed: '3' keeps its single quotes, and a lone double quote remains the value.
    // "[section]" is dropped, but "[not a header=1" lacks the closing bracket and counts as a key.
    // Keys keep their spelling here; case is dealt with at lookup.
    const std::vector<NpmrcEntry> expected = {
        {"MIN-RELEASE-AGE", "7", 3}, {"[not a header", "1", 5}, {"min-release-age", "9", 9},
        {"quoted", "'3'", 10},       {"one", "\"", 11},        {"empty", "", 12},
        {"a", "b=c", 13},
    };
    EXPECT_EQ(parse_npmrc(text), expected);

    ParsedNpmrc parsed{parse_npmrc(text), std::nullopt};
    EXPECT_EQ(observe_npmrc_field(parsed, "min-release-age"), FileObservation(obs::Value{"7", 3}));
    EXPECT_EQ(observe_npmrc_field(parsed, "minimumReleaseAge"), FileObservation(obs::KeyAbsent{}));
    // No entries and no failure mean a file that was read but holds no such key, which differs
    // from Missing.
    EXPECT_EQ(observe_npmrc_field(ParsedNpmrc{}, "min-release-age"), FileObservation(obs::KeyAbsent{}));
    // A failure of the file as a whole is passed on for whichever key is asked.
    EXPECT_EQ(observe_npmrc_field(ParsedNpmrc{{}, obs::Unreadable{"x"}}, "a"), FileObservation(obs::Unreadable{"x"}));
}

TEST(NodeConfigNpmrc, FilesThatAreNotReadAsSettings) {
    // Held in an optional so that the capture can be ended by reset() before the expectations on
    // the log run; its text has to be fetched before that.
    std::optional<LogCapture> capture(std::in_place);
    TempDir t;
    const fs::path missing = t.path() / "missing", dir = t.path() / "dir", big = t.path() / "big",
                   cap = t.path() / "cap", fifo = t.path() / "fifo", bad = t.path() / "bad",
                   link = t.path() / "link";
    fs::create_directories(dir / ".npmrc");
    // The setting line is 18 bytes long, so the "#" filler brings this file to 1048577 bytes, one
    // over 1 MiB, and the next one to exactly 1 MiB.
    write_file(big / ".npmrc", "min-release-age=7\n" + std::string(1048577 - 18, '#'));
    write_file(cap / ".npmrc", "min-release-age=7\n" + std::string(1048576 - 18, '#'));
    fs::create_directories(fifo);
    // Opening a FIFO for reading normally blocks until a writer comes, so a reader that did not
    // check the file type would hang this test.
    ASSERT_EQ(::mkfifo((fifo / ".npmrc").c_str(), 0644), 0);
    write_file(bad / ".npmrc", "min-release-age=\xff\n");
    fs::create_directories(link);
    // The link leads to a regular file within the size limit and is followed; the type check
    // applies to the target, not to the link itself.
    fs::create_symlink(cap / ".npmrc", link / ".npmrc");

    // An .npmrc that is a directory, a FIFO or too large counts as Missing, just like one that
    // does not exist. Of the files here only the one with invalid UTF-8 is Unreadable. Settings
    // files of yarn and ncu are judged differently, as a later test shows.
    EXPECT_EQ(read_npmrc(missing).failure, FileObservation(obs::Missing{}));
    EXPECT_EQ(read_npmrc(dir).failure, FileObservation(obs::Missing{}));
    EXPECT_EQ(read_npmrc(big).failure, FileObservation(obs::Missing{}));
    EXPECT_EQ(read_npmrc(fifo).failure, FileObservation(obs::Missing{}));
    EXPECT_FALSE(read_npmrc(cap).failure);  // exactly 1 MiB is read
    EXPECT_EQ(observe_npmrc_field(read_npmrc(cap), "min-release-age"), FileObservation(obs::Value{"7", 1}));
    EXPECT_EQ(observe_npmrc_field(read_npmrc(link), "min-release-age"), FileObservation(obs::Value{"7", 1}));
    EXPECT_EQ(read_npmrc(bad).failure, FileObservation(obs::Unreadable{"read error: stream did not contain valid UTF-8"}));
    const std::string log = capture->text();
    capture.reset();
    const std::string target = "nimbrel_endpoint_cli::alerts::node_config: ";
    for (const std::string& expected : {
             target + "skipping .npmrc: not a regular file path=\"" + (dir / ".npmrc").string() + "\"",
             target + "skipping .npmrc: exceeds size cap path=\"" + (big / ".npmrc").string() + "\" size=1048577",
             target + "skipping .npmrc: not a regular file path=\"" + (fifo / ".npmrc").string() + "\"",
             target + "could not read .npmrc path=\"" + (bad / ".npmrc").string() +
                 "\" error=stream did not contain valid UTF-8",
         }) {
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\nin:\n" << log;
    }
    // Having no .npmrc is an ordinary state, so it must not appear in the log.
    EXPECT_EQ(log.find((missing / ".npmrc").string()), std::string::npos);
}

TEST(NodeConfigNpmrc, PermissionErrors) {
    TempDir t;
    // The unprivileged user has to get through the temporary directory first, or both files would
    // fail in the same way.
    open_to_all(t.path());
    const fs::path readable_dir = t.path() / "a", closed_dir = t.path() / "b";
    write_file(readable_dir / ".npmrc", "min-release-age=7\n");
    write_file(closed_dir / ".npmrc", "min-release-age=7\n");
    open_to_all(readable_dir);
    // The file's own mode does not prevent stat, so the failure comes only on opening it: "read
    // error".
    fs::permissions(readable_dir / ".npmrc", fs::perms::none);
    // Without the search permission on the folder even stat on the file inside fails: "stat
    // error". The two folders thus reach the two different failure points.
    fs::permissions(closed_dir, fs::perms::owner_read | fs::perms::owner_write);
    if (::geteuid() != 0) fs::permissions(closed_dir, fs::perms::none);
    // Root is not held back by file modes, so the reads must happen without root's rights to fail
    // at all.
    const std::string got = as_unprivileged([&] {
        return reason_of(*read_npmrc(readable_dir).failure) + "|" + reason_of(*read_npmrc(closed_dir).failure);
    });
    // Given back so that the temporary tree can be removed again.
    fs::permissions(closed_dir, fs::perms::owner_all);
    EXPECT_EQ(got, "read error: Permission denied (os error 13)|stat error: Permission denied (os error 13)");
}

// ---------------------------------------------------------------------------
// YAML and JSON settings

TEST(NodeConfigYaml, Values) {
    const std::string key = "npmMinimalAgeGate";
    struct Case {
        std::string text;
        FileObservation expected;
    };
    // Plain scalars are first resolved as YAML numbers and then written out again, so 0x10 becomes
    // "16", +7 becomes "7" and 1e3 becomes "1000.0", while 007 is text and stays as it is. Quoted
    // text is kept with its spaces. A document that is empty or no mapping has no key and is not
    // an error, but a key with a boolean, null, list, mapping or custom tag is Unreadable. The
    // values carry no line.
    const std::vector<Case> cases = {
        {"", obs::KeyAbsent{}},
        {"# only a comment\n", obs::KeyAbsent{}},
        {"---\n", obs::KeyAbsent{}},
        {"other: 1\n", obs::KeyAbsent{}},
        {"npmminimalagegate: 7\n", obs::KeyAbsent{}},  // case matters
        {"- npmMinimalAgeGate\n", obs::KeyAbsent{}},   // not a mapping
        {"just text\n", obs::KeyAbsent{}},
        {"npmMinimalAgeGate: 7d\n", obs::Value{"7d", {}}},
        {"npmMinimalAgeGate: 10080\n", obs::Value{"10080", {}}},
        {"npmMinimalAgeGate: 7.5\n", obs::Value{"7.5", {}}},
        {"npmMinimalAgeGate: 0x10\n", obs::Value{"16", {}}},
        {"npmMinimalAgeGate: +7\n", obs::Value{"7", {}}},
        {"npmMinimalAgeGate: 007\n", obs::Value{"007", {}}},  // a leading zero: text
        {"npmMinimalAgeGate: 1e3\n", obs::Value{"1000.0", {}}},
        {"npmMinimalAgeGate: '7'\n", obs::Value{"7", {}}},
        {"npmMinimalAgeGate: \" 6 \"\n", obs::Value{" 6 ", {}}},
        {"npmMinimalAgeGate: !!str 7\n", obs::Value{"7", {}}},
        {"!settings\nnpmMinimalAgeGate: 3d\n", obs::Value{"3d", {}}},  // tags at the top are looked through
        {"base: &b 5d\nnpmMinimalAgeGate: *b\n", obs::Value{"5d", {}}},
        {"npmMinimalAgeGate: true\n", obs::Unreadable{"`npmMinimalAgeGate` must be a string or number, got Bool(true)"}},
        {"npmMinimalAgeGate:\n", obs::Unreadable{"`npmMinimalAgeGate` must be a string or number, got Null"}},
        {"npmMinimalAgeGate: ~\n", obs::Unreadable{"`npmMinimalAgeGate` must be a string or number, got Null"}},
        {"npmMinimalAgeGate: [1, a, true]\n",
         obs::Unreadable{"`npmMinimalAgeGate` must be a string or number, got Sequence [Number(1), String(\"a\"), "
                         "Bool(true)]"}},
        {"npmMinimalAgeGate: {days: 7, x: null}\n",
         obs::Unreadable{"`npmMinimalAgeGate` must be a string or number, got Mapping {String(\"days\"): Number(7), "
                         "String(\"x\"): Null}"}},
        {"npmMinimalAgeGate: !duration 7d\n",
         obs::Unreadable{"`npmMinimalAgeGate` must be a string or number, got TaggedValue { tag: !duration, value: "
                         "String(\"7d\") }"}},
        {"a: 1\n---\nnpmMinimalAgeGate: 7d\n",
         obs::Unreadable{"yaml parse error: deserializing from YAML containing more than one document is not "
                         "supported"}},
        {"npmMinimalAgeGate: 1\nnpmMinimalAgeGate: 2\n",
         obs::Unreadable{"yaml parse error: duplicate entry with key \"npmMinimalAgeGate\" at line 2 column 1"}},
        {"npmMinimalAgeGate: !!int seven\n",
         obs::Unreadable{"yaml parse error: invalid value: \"seven\", expected !!int at line 1 column 20"}},
        {"x: &a [*a]\nnpmMinimalAgeGate: 7d\n", obs::Unreadable{"yaml parse error: unknown anchor at line 1 column 8"}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_yaml_field(c.text, key), c.expected) << c.text;

    // A syntax error, a document nested a million levels, a lone comma
    // (yaml-cpp's LoadAll never ends on it) and exponential aliases are all
    // reader errors.
    std::string laughs = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    // Level b is a list of ten aliases to a, c of ten to b, and so on up to i. With ten strings in
    // a, expanding i would give 10^9 strings from a text of a few hundred bytes, so the reader has
    // to stop on a count of repetitions and not on the text's size.
    for (char level = 'b'; level <= 'i'; ++level) {
        laughs += std::string(1, level) + ": &" + level + " [";
        for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + static_cast<char>(level - 1);
        laughs += "]\n";
    }
    // The wanted key refers to the top level, so its value cannot be had without expanding the
    // aliases.
    laughs += "npmMinimalAgeGate: *i\n";
    for (const std::string& text : {std::string("npmMinimalAgeGate: [1, 2\n"), std::string(1000000, '['),
                                    std::string(","), std::string("npmMinimalAgeGate: 1\n,"), laughs}) {
        const std::string reason = reason_of(extract_yaml_field(text, key));
        // rfind with position 0 can match at the start only, so this checks for a prefix without
        // searching the whole text.
        EXPECT_EQ(reason.rfind("yaml parse error: ", 0), 0u) << text.substr(0, 100) << ": " << reason;
    }
    // The nested aliases must fail because of the repetition limit in particular, and not through
    // some other error that also carries the common prefix.
    EXPECT_EQ(reason_of(extract_yaml_field(laughs, key)).rfind("yaml parse error: repetition limit exceeded", 0), 0u);
    // Here the bytes go straight to the parser, so the message starts with "yaml parse error".
    // When the same kind of text comes from a file, the read step rejects it first with "read
    // error".
    EXPECT_EQ(extract_yaml_field("npmMinimalAgeGate: 7\xff\n", key),
              FileObservation(obs::Unreadable{"yaml parse error: stream did not contain valid UTF-8"}));
}

TEST(NodeConfigJson, Values) {
    struct Case {
        std::string text;
        FileObservation expected;
    };
    // Numbers are taken over as text without judging them: 7.5 and -1 are values here and are
    // refused only by the duration parser later. A top level that is no object counts as
    // KeyAbsent, whereas empty text is a parse error, unlike in YAML. Columns count from 1: in the
    // last case the stray "x" is the 17th character.
    const std::vector<Case> cases = {
        {"{\"cooldown\": 7}", obs::Value{"7", {}}},
        {"{\"cooldown\": 7.5}", obs::Value{"7.5", {}}},
        {"{\"cooldown\": -1}", obs::Value{"-1", {}}},
        {"{\"cooldown\": \"7d\"}", obs::Value{"7d", {}}},
        {"{\"cooldown\": 1, \"cooldown\": \"2d\"}", obs::Value{"2d", {}}},  // the last one, as JSON.parse
        {"{\"Cooldown\": 7}", obs::KeyAbsent{}},
        {"{}", obs::KeyAbsent{}},
        {"[{\"cooldown\": 7}]", obs::KeyAbsent{}},
        {"\"7\"", obs::KeyAbsent{}},
        {"{\"cooldown\": true}", obs::Unreadable{"`cooldown` must be a string or number, got true"}},
        {"{\"cooldown\": null}", obs::Unreadable{"`cooldown` must be a string or number, got null"}},
        {"{\"cooldown\": [7]}", obs::Unreadable{"`cooldown` must be a string or number, got [7]"}},
        {"{\"cooldown\": {\"d\": \"7\\n\"}}", obs::Unreadable{"`cooldown` must be a string or number, got {\"d\":\"7\\n\"}"}},
        {"", obs::Unreadable{"json parse error: EOF while parsing a value at line 1 column 0"}},
        {"{\"cooldown\": 7} x", obs::Unreadable{"json parse error: trailing characters at line 1 column 17"}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_json_field(c.text, "cooldown"), c.expected) << c.text;
    // A million open brackets must end in an error at a fixed depth; a parser that recursed for
    // each of them could exhaust the stack.
    const std::string deep = reason_of(extract_json_field(std::string(1000000, '['), "cooldown"));
    EXPECT_EQ(deep.rfind("json parse error: recursion limit exceeded", 0), 0u) << deep;
}

TEST(NodeConfigFiles, YarnAndNcuFileRules) {
    TempDir t;
    const fs::path home = t.path();
    // ncu: .ncurc.json decides even without the key; .ncurc.yml is then never read.
    write_file(home / "json" / ".ncurc.json", "{\"upgrade\": true}");
    write_file(home / "json" / ".ncurc.yml", "cooldown: 1\n");
    write_file(home / "yml" / ".ncurc.yml", "cooldown: 3d\n");
    // The same empty content gives two results: an empty YAML file is valid and lacks the key,
    // while an empty JSON file cannot be parsed.
    write_file(home / "emptyyml" / ".ncurc.yml", "");
    write_file(home / "emptyjson" / ".ncurc.json", "");
    fs::create_directories(home / "none");
    // A directory in the place of .ncurc.json still decides. The valid .ncurc.yml next to it must
    // not be used, and the observation is an error on the JSON path.
    fs::create_directories(home / "dirjson" / ".ncurc.json");
    write_file(home / "dirjson" / ".ncurc.yml", "cooldown: 1\n");

    // The last argument is null here and in the yarn helper below: both tools are observed from
    // their own files alone.
    auto ncu = [&](const std::string& sub) { return observe_tool(Tool::Ncu, home / sub, nullptr); };
    EXPECT_EQ(ncu("json").path, home / "json" / ".ncurc.json");
    EXPECT_EQ(ncu("json").observation, FileObservation(obs::KeyAbsent{}));
    EXPECT_EQ(ncu("yml").path, home / "yml" / ".ncurc.yml");
    EXPECT_EQ(ncu("yml").observation, FileObservation(obs::Value{"3d", {}}));
    EXPECT_EQ(ncu("emptyyml").observation, FileObservation(obs::KeyAbsent{}));
    EXPECT_EQ(ncu("emptyjson").observation,
              FileObservation(obs::Unreadable{"json parse error: EOF while parsing a value at line 1 column 0"}));
    // With neither file present the path still names .ncurc.json, so that the alert can tell the
    // user where the setting belongs.
    EXPECT_EQ(ncu("none").path, home / "none" / ".ncurc.json");
    EXPECT_EQ(ncu("none").observation, FileObservation(obs::Missing{}));
    EXPECT_EQ(ncu("dirjson").path, home / "dirjson" / ".ncurc.json");
    EXPECT_EQ(ncu("dirjson").observation, FileObservation(obs::Unreadable{"read error: not a regular file"}));

    // yarn: no file is Missing; a FIFO, a directory, a huge file or bytes
    // that are not UTF-8 cannot be read.
    fs::create_directories(home / "fifo");
    ASSERT_EQ(::mkfifo((home / "fifo" / ".yarnrc.yml").c_str(), 0644), 0);
    fs::create_directories(home / "ydir" / ".yarnrc.yml");
    // One byte more than 16 MiB. For yarn a file that is too large is an error, whereas a too
    // large .npmrc is treated as Missing.
    write_file(home / "huge" / ".yarnrc.yml", std::string((16u << 20) + 1, '#'));
    // 0xe9 is a letter in Latin-1, but in UTF-8 it begins a three-byte sequence, which the newline
    // breaks off.
    write_file(home / "latin1" / ".yarnrc.yml", "npmMinimalAgeGate: 7\xe9\n");
    write_file(home / "good" / ".yarnrc.yml", "npmMinimalAgeGate: 7d\n");
    auto yarn = [&](const std::string& sub) { return observe_tool(Tool::Yarn, home / sub, nullptr).observation; };
    EXPECT_EQ(yarn("none"), FileObservation(obs::Missing{}));
    EXPECT_EQ(yarn("fifo"), FileObservation(obs::Unreadable{"read error: not a regular file"}));
    EXPECT_EQ(yarn("ydir"), FileObservation(obs::Unreadable{"read error: not a regular file"}));
    EXPECT_EQ(yarn("huge"), FileObservation(obs::Unreadable{"read error: file too large"}));
    EXPECT_EQ(yarn("latin1"), FileObservation(obs::Unreadable{"read error: stream did not contain valid UTF-8"}));
    EXPECT_EQ(yarn("good"), FileObservation(obs::Value{"7d", {}}));
    EXPECT_EQ(observe_tool(Tool::Yarn, home / "good", nullptr).path, home / "good" / ".yarnrc.yml");
}

// ---------------------------------------------------------------------------
// Durations

TEST(NodeConfigDurations, IntegerUnits) {
    // The last argument is the length of one unit in milliseconds: 7 * 86,400,000 = 604,800,000,
    // the recommended 7 days that the tests below keep returning to.
    EXPECT_EQ(parse_integer_units("7", "days", 86'400'000).value(), 604'800'000u);
    EXPECT_EQ(parse_integer_units("0", "minutes", 60'000).value(), 0u);
    EXPECT_EQ(parse_integer_units("7d", "days", 86'400'000).error(), "expected integer days");
    // Only digits are accepted, so even a plus sign is refused; the ncu parser below does accept
    // one.
    EXPECT_EQ(parse_integer_units("+7", "days", 86'400'000).error(), "expected integer days");
    EXPECT_EQ(parse_integer_units("-7", "minutes", 60'000).error(), "expected integer minutes");
    // Twenty nines exceed the 64-bit maximum of about 1.8 * 10^19, so reading the number already
    // fails.
    EXPECT_EQ(parse_integer_units("99999999999999999999", "days", 86'400'000).error(),
              "expected integer days: number too large to fit in target type");
    // Fifteen nines fit in 64 bits, but multiplied by 86,400,000 they come to about 8.6 * 10^22.
    // This is the second, separate overflow check, with a message of its own.
    EXPECT_EQ(parse_integer_units("999999999999999", "days", 86'400'000).error(),
              "overflow: value too large to express in milliseconds");
}

TEST(NodeConfigDurations, Yarn) {
    const std::string kGrammar =
        "expected a yarn duration such as `7d`, `1w`, or integer minutes (yarnpkg/berry#6942); yarn would reject "
        "this value";
    // A number without a unit means minutes: 10080 * 60,000 = 604,800,000. Fractions are allowed,
    // and the result is rounded to whole milliseconds with halves going up: 1.0005s is 1000.5 and
    // gives 1001, 0.0005s is 0.5 and gives 1, 0.00049s is 0.49 and gives 0.
    const std::vector<std::pair<std::string, std::uint64_t>> ok = {
        {"7d", 604'800'000}, {"1w", 604'800'000}, {"168h", 604'800'000}, {"10080", 604'800'000},
        {"10080m", 604'800'000}, {"604800s", 604'800'000}, {"604800000ms", 604'800'000},
        {"6.5d", 561'600'000}, {"0.5", 30'000}, {".5m", 30'000}, {"1.0005s", 1'001}, {"0.0005s", 1},
        {"0.00049s", 0}, {"0", 0},
    };
    for (const auto& [text, ms] : ok) {
        auto got = parse_yarn_duration(text);
        ASSERT_TRUE(got.ok()) << text << ": " << got.error();
        ASSERT_TRUE(got.value()) << text;
        EXPECT_EQ(*got.value(), ms) << text;
    }
    // The digits before the point may be missing, as in ".5m" above, but not those after it, so
    // "7." and "7.d" fail. Signs, spaces, exponents and unknown units are refused, all with the
    // same message.
    for (const std::string text : {"7 d", "7.d", "ms", "d", "7..5d", "1.2.3", "+7", "-7", "7x", "7dd", "", " 7",
                                   "1e3", "7.", "\xff"}) {
        auto got = parse_yarn_duration(text);
        ASSERT_FALSE(got.ok()) << text;
        EXPECT_EQ(got.error(), kGrammar) << text;
    }
    // There are three outcomes: an error, a number of milliseconds, or success without a number
    // when the amount is too large to express. Callers must check both levels before using the
    // value.
    auto huge = parse_yarn_duration(std::string(30, '9') + "w");
    ASSERT_TRUE(huge.ok());
    EXPECT_FALSE(huge.value());  // far above the threshold
    // This is 2^64, the first value that no longer fits in 64 bits.
    auto edge = parse_yarn_duration("18446744073709551616ms");
    ASSERT_TRUE(edge.ok());
    EXPECT_FALSE(edge.value());
    // Four hundred digits exceed even the range of a double, which ends near 1.8 * 10^308, and
    // must still be taken as a very large amount and not as bad grammar.
    auto long_digits = parse_yarn_duration(std::string(400, '9'));
    ASSERT_TRUE(long_digits.ok());
    EXPECT_FALSE(long_digits.value());
    // The opposite end: an amount far too small for a double rounds to 0 and is a valid number.
    auto tiny = parse_yarn_duration("0." + std::string(400, '0') + "1");
    ASSERT_TRUE(tiny.ok() && tiny.value());
    EXPECT_EQ(*tiny.value(), 0u);
}

TEST(NodeConfigDurations, Ncu) {
    // Without a unit the number means days here, not minutes as for yarn, so "7" gives
    // 604,800,000. Spaces around the text and before the unit are ignored, and a plus sign is
    // allowed.
    const std::vector<std::pair<std::string, std::uint64_t>> ok = {
        {"7", 604'800'000}, {"7d", 604'800'000}, {"7 d", 604'800'000}, {"+7", 604'800'000},
        {"168h", 604'800'000}, {"10080m", 604'800'000}, {"604800s", 604'800'000}, {"604800000ms", 604'800'000},
        {"6", 518'400'000}, {" 5 ms", 5},
    };
    for (const auto& [text, ms] : ok) {
        auto got = parse_duration_with_default_unit(text);
        ASSERT_TRUE(got.ok()) << text << ": " << got.error();
        EXPECT_EQ(got.value(), ms) << text;
    }
    // The suffix is recognised first and the rest must be an integer, so "xm" is reported as bad
    // minutes. Text without a known suffix is read as a whole: "7.5" and "1w" fail that way, as
    // neither fractions nor weeks exist here. Twenty nines and an "x" report the size, because the
    // number overflows before the "x" is reached. "ms" has to be tried before "s" and "m", or
    // "604800000ms" would leave "604800000m" to be read as an integer.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"7.5", "expected duration string or integer: invalid digit found in string"},
        {"1w", "expected duration string or integer: invalid digit found in string"},
        {"-7", "expected duration string or integer: invalid digit found in string"},
        {"+", "expected duration string or integer: invalid digit found in string"},
        {"d", "expected integer days before `d`: cannot parse integer from empty string"},
        {"ms", "expected integer milliseconds before `ms`: cannot parse integer from empty string"},
        {"h", "expected integer hours before `h`: cannot parse integer from empty string"},
        {"xm", "expected integer minutes before `m`: invalid digit found in string"},
        {"-1s", "expected integer seconds before `s`: invalid digit found in string"},
        {std::string(20, '9'), "expected duration string or integer: number too large to fit in target type"},
        {std::string(20, '9') + "x", "expected duration string or integer: number too large to fit in target type"},
        {std::string(15, '9') + "d", "overflow"},
    };
    for (const auto& [text, error] : bad) {
        auto got = parse_duration_with_default_unit(text);
        // The first failing entry ends the test here, since error() is meaningful only for a
        // result that is not ok.
        ASSERT_FALSE(got.ok()) << text;
        EXPECT_EQ(got.error(), error) << text;
    }
}

// ---------------------------------------------------------------------------
// Alerts

TEST(NodeConfigAlerts, RecordOfAnAlert) {
    const fs::path path = "/home/dev/.npmrc";
    // The id is made of the engine's name, the tool and the path alone, so the same finding keeps
    // its id from run to run even when its value, line or text changes.
    Alert a = build_alert(Tool::Npm, path, 3u, "text");
    Alert expected;
    expected.alert_id = "node_config:npm:/home/dev/.npmrc";
    expected.severity = alerts::Severity::Medium;
    expected.description = "text";
    expected.details.path = "/home/dev/.npmrc";
    expected.details.line_number = 3u;
    expected.details.detector_name = "node_config";
    expected.rule = {"node_config.min_release_age", "Node package manager cooldown not configured",
                     "Package manager cooldown / minimum release age should be set to at least 7 days to avoid "
                     "installing freshly-published malicious versions."};
    expected.category = {"endpoint_hardening", "Endpoint Hardening"};
    EXPECT_EQ(a, expected);
    std::string text;
    nimbrel_endpoint_cli::utils::json::Writer writer(text, -1);
    // Checks the order of the members as well as their values; details that the engine does not
    // set are absent from the text.
    alerts::write_json(writer, a);
    EXPECT_EQ(text,
              "{\"alert_id\":\"node_config:npm:/home/dev/.npmrc\",\"severity\":\"medium\",\"description\":\"text\","
              "\"details\":{\"path\":\"/home/dev/.npmrc\",\"line_number\":3,\"detector_name\":\"node_config\"},"
              "\"rule\":{\"rule_id\":\"node_config.min_release_age\",\"rule_name\":\"Node package manager cooldown "
              "not configured\",\"rule_description\":\"Package manager cooldown / minimum release age should be set "
              "to at least 7 days to avoid installing freshly-published malicious versions.\"},\"category\":{"
              "\"category_id\":\"endpoint_hardening\",\"category_name\":\"Endpoint Hardening\"}}");
    // A path that is not UTF-8 is shown with U+FFFD.
    EXPECT_EQ(build_alert(Tool::Yarn, fs::path("/h/\xff/.yarnrc.yml"), std::nullopt, "").alert_id,
              "node_config:yarn:/h/\xef\xbf\xbd/.yarnrc.yml");
}

TEST(NodeConfigAlerts, NoToolOrNoHomeGivesNothing) {
    TempDir t;
    // A value this low would give an alert if npm were evaluated, so the empty results below show
    // that the tool check comes first.
    write_file(t.path() / ".npmrc", "min-release-age=1\n");
    EXPECT_TRUE(run_engine({t.path()}, {}).empty());
    // Each version lies just under its tool's minimum, such as 11.9.9 for npm, and such tools are
    // treated as if they were not installed.
    EXPECT_TRUE(run_engine({t.path()}, {{"npm", "11.9.9"}, {"pnpm", "10.15.0"}, {"yarn", "4.9.0"}, {"ncu", "16.0.0"}}).empty());
    std::vector<std::string> asked;
    // `asked` belongs to the test because the engine, and the detector with it, is gone at the end
    // of this statement.
    auto result = NodeConfigAlertEngine({}, std::make_unique<FakeDetector>(kAllTools, &asked)).run();
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result.value().empty());
    EXPECT_EQ(asked.size(), 4u);  // the versions are asked even without a home
}

TEST(NodeConfigAlerts, MissingFilesGiveNotConfiguredAlerts) {
    TempDir t;
    const std::string h = t.path().string();
    auto alerts = run_engine({t.path()}, kAllTools);
    // npm and pnpm read the same .npmrc, each with its own key, so one missing file gives two
    // alerts. The texts for pnpm and yarn add the limit in minutes, the unit of their settings: 7
    // * 24 * 60 = 10080.
    EXPECT_EQ(descriptions(alerts),
              (std::vector<std::string>{
                  "npm cooldown (min-release-age) is not configured at " + h + "/.npmrc \u2014 recommend at least 7 days",
                  "pnpm cooldown (minimumReleaseAge) is not configured at " + h +
                      "/.npmrc \u2014 recommend at least 7 days (10080 minutes)",
                  "yarn cooldown (npmMinimalAgeGate) is not configured at " + h +
                      "/.yarnrc.yml \u2014 recommend at least 7 days (10080 minutes)",
                  "ncu cooldown (cooldown) is not configured at " + h + "/.ncurc.json \u2014 recommend at least 7 days",
              }));
    // An ASSERT, because the checks below use fixed indexes up to 3.
    ASSERT_EQ(alerts.size(), 4u);
    EXPECT_EQ(alerts[0].alert_id, "node_config:npm:" + h + "/.npmrc");
    EXPECT_EQ(alerts[1].alert_id, "node_config:pnpm:" + h + "/.npmrc");
    EXPECT_EQ(alerts[3].alert_id, "node_config:ncu:" + h + "/.ncurc.json");
    // Where no value was found there is no line to point at.
    for (const Alert& a : alerts) EXPECT_FALSE(a.details.line_number);
}

// One fixture home per case, each run through the whole engine.
TEST(NodeConfigAlerts, FixtureHomes) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;  // file name -> content
        std::map<std::string, std::string> versions;
        std::vector<std::string> expected;  // descriptions, with {h} for the home
        // The expected line for each alert, in the same order. Only values found in .npmrc have
        // one; the other entries are std::nullopt.
        std::vector<std::optional<std::uint32_t>> lines;
    };
    const std::string dash = " \u2014 ";
    // A value is sufficient from 604,800,000 ms on: 10079 minutes are 604,740,000 ms and fall
    // short by one minute, 10080 are enough. The yarn version selects the grammar: 4.10.x takes
    // whole minutes only, and 4.11.0-rc.1, which sorts before 4.11.0, is treated like it, so "1w"
    // is refused there. A yarn value too large to express counts as sufficient, whereas for ncu an
    // overflow is an invalid value. Alerts show values as written, which is why " 6 " keeps its
    // spaces.
    const std::vector<Case> cases = {
        {"npm sufficient", {{".npmrc", "min-release-age=7\n"}}, {{"npm", "11.10.0"}}, {}, {}},
        {"npm short",
         {{".npmrc", "registry=https://r\n\nmin-release-age = 6\n"}},
         {{"npm", "11.10.0"}},
         {"npm cooldown (min-release-age) at {h}/.npmrc is set to 6 (518400000 ms), below the recommended 7 days"},
         {3u}},
        {"npm suffix",
         {{".npmrc", "min-release-age=7d\n"}},
         {{"npm", "11.10.0"}},
         {"npm cooldown (min-release-age) at {h}/.npmrc has an invalid value (7d): expected integer days"},
         {1u}},
        {"npm empty",
         {{".npmrc", "x=1\nmin-release-age=\n"}},
         {{"npm", "11.10.0"}},
         {"npm cooldown (min-release-age) at {h}/.npmrc has an invalid value (): value is empty"},
         {2u}},
        {"npm quoted upper case, first wins",
         {{".npmrc", "a=1\nb=2\nMIN-RELEASE-AGE = \"7\"\n\n\n\n\n\nmin-release-age=1\n"}},
         {{"npm", "11.10.0"}},
         {},
         {}},
        {"npm key absent",
         {{".npmrc", "minimumReleaseAge=10080\n"}},
         {{"npm", "11.10.0"}, {"pnpm", "10.16.0"}},
         {"npm cooldown (min-release-age) is not configured at {h}/.npmrc" + dash + "recommend at least 7 days"},
         {std::nullopt}},
        {"pnpm short",
         {{".npmrc", "minimumReleaseAge=10079\n"}},
         {{"pnpm", "10.16.1"}},
         {"pnpm cooldown (minimumReleaseAge) at {h}/.npmrc is set to 10079 (604740000 ms), below the recommended 7 "
          "days (10080 minutes)"},
         {1u}},
        {"pnpm sufficient", {{".npmrc", "minimumreleaseage=10080\n"}}, {{"pnpm", "10.16.1"}}, {}, {}},
        {"yarn 4.10 suffix",
         {{".yarnrc.yml", "npmMinimalAgeGate: 7d\n"}},
         {{"yarn", "4.10.3"}},
         {"yarn cooldown (npmMinimalAgeGate) at {h}/.yarnrc.yml has an invalid value (7d): expected integer minutes; "
          "yarn 4.10.x silently ignores duration suffixes (see yarnpkg/berry#6991) \u2014 upgrade to yarn 4.11+ to use "
          "values like `7d`"},
         {std::nullopt}},
        {"yarn 4.11 prerelease counts as 4.10",
         {{".yarnrc.yml", "npmMinimalAgeGate: 1w\n"}},
         {{"yarn", "4.11.0-rc.1"}},
         {"yarn cooldown (npmMinimalAgeGate) at {h}/.yarnrc.yml has an invalid value (1w): expected integer minutes; "
          "yarn 4.10.x silently ignores duration suffixes (see yarnpkg/berry#6991) \u2014 upgrade to yarn 4.11+ to use "
          "values like `7d`"},
         {std::nullopt}},
        {"yarn 4.10 minutes", {{".yarnrc.yml", "npmMinimalAgeGate: 10080\n"}}, {{"yarn", "4.10.3"}}, {}, {}},
        {"yarn 4.11 days", {{".yarnrc.yml", "npmMinimalAgeGate: 7d\n"}}, {{"yarn", "4.11.0"}}, {}, {}},
        {"yarn 4.11 short",
         {{".yarnrc.yml", "npmMinimalAgeGate: 6.5d\n"}},
         {{"yarn", "4.11.0"}},
         {"yarn cooldown (npmMinimalAgeGate) at {h}/.yarnrc.yml is set to 6.5d (561600000 ms), below the recommended 7 "
          "days (10080 minutes)"},
         {std::nullopt}},
        {"yarn 4.11 grammar",
         {{".yarnrc.yml", "npmMinimalAgeGate: \"7 d\"\n"}},
         {{"yarn", "4.12.0"}},
         {"yarn cooldown (npmMinimalAgeGate) at {h}/.yarnrc.yml has an invalid value (7 d): expected a yarn duration "
          "such as `7d`, `1w`, or integer minutes (yarnpkg/berry#6942); yarn would reject this value"},
         {std::nullopt}},
        {"yarn huge", {{".yarnrc.yml", "npmMinimalAgeGate: " + std::string(30, '9') + "w\n"}}, {{"yarn", "4.11.0"}}, {}, {}},
        {"yarn boolean",
         {{".yarnrc.yml", "npmMinimalAgeGate: true\n"}},
         {{"yarn", "4.11.0"}},
         {"yarn cooldown (npmMinimalAgeGate) at {h}/.yarnrc.yml cannot be evaluated (`npmMinimalAgeGate` must be a "
          "string or number, got Bool(true))" + dash + "fix the config or remove it"},
         {std::nullopt}},
        {"yarn two documents",
         {{".yarnrc.yml", "npmMinimalAgeGate: 7d\n---\nnpmMinimalAgeGate: 7d\n"}},
         {{"yarn", "4.11.0"}},
         {"yarn cooldown (npmMinimalAgeGate) at {h}/.yarnrc.yml cannot be evaluated (yaml parse error: deserializing "
          "from YAML containing more than one document is not supported)" + dash + "fix the config or remove it"},
         {std::nullopt}},
        {"yarn tagged",
         {{".yarnrc.yml", "npmMinimalAgeGate: !days 7\n"}},
         {{"yarn", "4.11.0"}},
         {"yarn cooldown (npmMinimalAgeGate) at {h}/.yarnrc.yml cannot be evaluated (`npmMinimalAgeGate` must be a "
          "string or number, got TaggedValue { tag: !days, value: Number(7) })" + dash + "fix the config or remove it"},
         {std::nullopt}},
        {"yarn comments only",
         {{".yarnrc.yml", "# nothing\n"}},
         {{"yarn", "4.11.0"}},
         {"yarn cooldown (npmMinimalAgeGate) is not configured at {h}/.yarnrc.yml" + dash +
          "recommend at least 7 days (10080 minutes)"},
         {std::nullopt}},
        {"ncu number", {{".ncurc.json", "{\"cooldown\": 7}"}}, {{"ncu", "17.0.0"}}, {}, {}},
        {"ncu spaced suffix", {{".ncurc.json", "{\"cooldown\": \"7 d\"}"}}, {{"ncu", "17.0.0"}}, {}, {}},
        {"ncu fraction",
         {{".ncurc.json", "{\"cooldown\": 7.5}"}},
         {{"ncu", "17.0.0"}},
         {"ncu cooldown (cooldown) at {h}/.ncurc.json has an invalid value (7.5): expected duration string or "
          "integer: invalid digit found in string"},
         {std::nullopt}},
        {"ncu short with spaces",
         {{".ncurc.json", "{\"cooldown\": \" 6 \"}"}},
         {{"ncu", "17.0.0"}},
         {"ncu cooldown (cooldown) at {h}/.ncurc.json is set to  6  (518400000 ms), below the recommended 7 days"},
         {std::nullopt}},
        {"ncu overflow",
         {{".ncurc.yml", "cooldown: " + std::string(15, '9') + "d\n"}},
         {{"ncu", "18.0.0"}},
         {"ncu cooldown (cooldown) at {h}/.ncurc.yml has an invalid value (" + std::string(15, '9') +
          "d): overflow"},
         {std::nullopt}},
        {"ncu empty json",
         {{".ncurc.json", ""}},
         {{"ncu", "17.0.0"}},
         {"ncu cooldown (cooldown) at {h}/.ncurc.json cannot be evaluated (json parse error: EOF while parsing a value "
          "at line 1 column 0)" + dash + "fix the config or remove it"},
         {std::nullopt}},
        {"ncu invalid value in json",
         {{".ncurc.json", "{\"cooldown\": [7]}"}},
         {{"ncu", "17.0.0"}},
         {"ncu cooldown (cooldown) at {h}/.ncurc.json cannot be evaluated (`cooldown` must be a string or number, got "
          "[7])" + dash + "fix the config or remove it"},
         {std::nullopt}},
    };
    TempDir t;
    for (const auto& c : cases) {
        // Each case has a folder of its own named after it, so no settings file of one case can
        // influence the next.
        const fs::path home = t.path() / c.name;
        fs::create_directories(home);
        for (const auto& [name, content] : c.files) write_file(home / name, content);
        auto alerts = run_engine({home}, c.versions);
        std::vector<std::string> expected;
        for (std::string e : c.expected) {
            // Puts the real path in for each {h}. The loop ends because the path inserted does not
            // contain that mark itself.
            for (std::size_t at; (at = e.find("{h}")) != std::string::npos;) e.replace(at, 3, home.string());
            expected.push_back(e);
        }
        EXPECT_EQ(descriptions(alerts), expected) << c.name;
        // The comparison above does not stop the test when the counts differ, so the index is
        // checked against both lists.
        for (std::size_t i = 0; i < alerts.size() && i < c.lines.size(); ++i)
            EXPECT_EQ(alerts[i].details.line_number, c.lines[i]) << c.name;
    }
}

TEST(NodeConfigAlerts, TwoHomesInOrderOneNpmrcEach) {
    TempDir t;
    const fs::path a = t.path() / "a", b = t.path() / "b";
    write_file(a / ".npmrc", "min-release-age=1\nminimumReleaseAge=1\n");
    write_file(b / ".npmrc", "min-release-age=2\n");
    // The outer order is the list of homes and the inner one the tools, so both alerts for `a`
    // come before those for `b`. Each home's values come from its own .npmrc: the pnpm key exists
    // in `a` only and must not carry over to `b`.
    auto alerts = run_engine({a, b}, {{"npm", "11.10.0"}, {"pnpm", "10.16.0"}});
    std::vector<std::string> ids;
    for (const Alert& x : alerts) ids.push_back(x.alert_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"node_config:npm:" + (a / ".npmrc").string(),
                                             "node_config:pnpm:" + (a / ".npmrc").string(),
                                             "node_config:npm:" + (b / ".npmrc").string(),
                                             "node_config:pnpm:" + (b / ".npmrc").string()}));
    // The file of `b` exists but lacks pnpm's key, which gives the same "not configured" text as a
    // missing file.
    EXPECT_EQ(alerts[3].description, "pnpm cooldown (minimumReleaseAge) is not configured at " + (b / ".npmrc").string() +
                                         " \u2014 recommend at least 7 days (10080 minutes)");
}

TEST(NodeConfigAlerts, UnreadableNpmrcAndBadSettingsFilesStillComplete) {
    TempDir t;
    const fs::path home = t.path();
    write_file(home / ".npmrc", "min-release-age=\xff\n");
    ASSERT_EQ(::mkfifo((home / ".yarnrc.yml").c_str(), 0644), 0);
    // The nesting limit stops the parser at the 513th bracket, which is the column in the expected
    // text; the rest of the million is not read.
    write_file(home / ".ncurc.json", std::string(1000000, '['));
    auto alerts = run_engine({home}, kAllTools);
    const std::string h = home.string();
    // One broken file must not end the run: each tool still gets its alert. The single failure of
    // .npmrc is reported twice, once for npm and once for pnpm, as both depend on it.
    EXPECT_EQ(descriptions(alerts),
              (std::vector<std::string>{
                  "npm cooldown (min-release-age) at " + h +
                      "/.npmrc cannot be evaluated (read error: stream did not contain valid UTF-8) \u2014 fix the "
                      "config or remove it",
                  "pnpm cooldown (minimumReleaseAge) at " + h +
                      "/.npmrc cannot be evaluated (read error: stream did not contain valid UTF-8) \u2014 fix the "
                      "config or remove it",
                  "yarn cooldown (npmMinimalAgeGate) at " + h +
                      "/.yarnrc.yml cannot be evaluated (read error: not a regular file) \u2014 fix the config or "
                      "remove it",
                  "ncu cooldown (cooldown) at " + h +
                      "/.ncurc.json cannot be evaluated (json parse error: recursion limit exceeded at line 1 column "
                      "513) \u2014 fix the config or remove it",
              }));
}

// As root each home's settings are read with its owner's identity: links
// its owner planted to files only root may read show nothing, and the home
// of another owner is read as that owner.
TEST(NodeConfigAlerts, RootReadsEachHomeAsItsOwner) {
    // Only root can take on another user's identity, so for other users the test has nothing to
    // check.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's identity";
    TempDir t;
    // The homes' owner must be able to pass through this directory, or even his own files would be
    // refused.
    open_to_all(t.path());
    const fs::path secret = t.path() / "root-only";
    write_file(secret / "npmrc", "min-release-age=30\n");
    write_file(secret / "yarnrc.yml", "npmMinimalAgeGate: 30d\n");
    // Without access to this folder its files cannot be reached through a link either, whatever
    // their own modes are.
    fs::permissions(secret, fs::perms::owner_all);
    const fs::path planted = t.path() / "nobody", own = t.path() / "own";
    fs::create_directories(planted);
    fs::create_symlink(secret / "npmrc", planted / ".npmrc");
    fs::create_symlink(secret / "yarnrc.yml", planted / ".yarnrc.yml");
    // These settings are long enough and readable by the owner, so this home gives no alert. One
    // that named it would mean that reading as the owner had failed.
    write_file(own / ".npmrc", "min-release-age=30\n");
    write_file(own / ".yarnrc.yml", "npmMinimalAgeGate: 30d\n");
    for (const fs::path& p : {planted, own}) nimbrel_test::chown_tree(p, 65534, 65534);
    // The user, the group and the supplementary group are all 65534, the identity that chown_tree
    // has just given to both trees.
    const std::optional<utils::Owner> nobody = utils::Owner{65534, 65534, {65534}};
    auto result = NodeConfigAlertEngine({collectors::Home(planted, nobody), collectors::Home(own, nobody)},
                                        std::make_unique<FakeDetector>(std::map<std::string, std::string>{
                                            {"npm", "11.10.0"}, {"yarn", "4.11.0"}}))
                      .run();
    ASSERT_TRUE(result.ok());
    const std::string p = planted.string();
    // Read with root's rights, the linked values of 30 days would be sufficient and give no alert
    // at all, so the alerts themselves prove whose rights were used. npm's file fails at stat and
    // yarn's at reading, because the two files are read in different ways.
    EXPECT_EQ(descriptions(result.value()),
              (std::vector<std::string>{
                  "npm cooldown (min-release-age) at " + p +
                      "/.npmrc cannot be evaluated (stat error: Permission denied (os error 13)) \u2014 fix the "
                      "config or remove it",
                  "yarn cooldown (npmMinimalAgeGate) at " + p +
                      "/.yarnrc.yml cannot be evaluated (read error: Permission denied (os error 13)) \u2014 fix the "
                      "config or remove it",
              }));
    // The engine's thread reads as the program again afterwards.
    EXPECT_FALSE(utils::reading_as_owner());
}

// As root, each home's settings files are read with its owner's rights: a
// setting linked into a folder only root may read cannot be evaluated, and
// its value never shows; the other home, read as the program, still is.
TEST(NodeConfigAlerts, AsRootEachHomeIsReadAsItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
    TempDir t;
    open_to_all(t.path());
    const fs::path vault = t.path() / "vault", a = t.path() / "a", b = t.path() / "b";
    // One day is too short, so a reader with root's rights would reveal the value in its alert:
    // "is set to 1".
    write_file(vault / "npmrc", "min-release-age=1\n");
    ::chmod(vault.c_str(), 0700);
    fs::create_directories(a);
    fs::create_directories(b);
    open_to_all(a);
    fs::create_symlink(vault / "npmrc", a / ".npmrc");
    // Both homes link to the same file, so the difference in the results can come only from the
    // identity used for reading.
    fs::create_symlink(vault / "npmrc", b / ".npmrc");
    auto detector = std::make_unique<FakeDetector>(std::map<std::string, std::string>{{"npm", "11.10.0"}});
    // The first home is given an owner and is read with that user's rights; the second has none
    // and is read as the program, here root.
    auto result = NodeConfigAlertEngine({collectors::Home(a, utils::Owner{65534, 65534, {65534}}), collectors::Home(b)},
                                        std::move(detector))
                      .run();
    ASSERT_TRUE(result.ok());
    // The owner's run ends at stat with an error, while the program's own rights reach the file: 1
    // day is 86,400,000 ms, below the limit. The order also shows that the identity taken for the
    // first home no longer applies to the second.
    EXPECT_EQ(descriptions(result.value()),
              (std::vector<std::string>{
                  "npm cooldown (min-release-age) at " + (a / ".npmrc").string() +
                      " cannot be evaluated (stat error: Permission denied (os error 13)) \u2014 fix the config or "
                      "remove it",
                  "npm cooldown (min-release-age) at " + (b / ".npmrc").string() +
                      " is set to 1 (86400000 ms), below the recommended 7 days",
              }));
}
