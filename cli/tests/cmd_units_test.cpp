// The daemon's unit-file formats: escapes and their inverses, lines, the
// ExecStart= reader, the interval bounds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/units.hpp"

namespace units = nimbrel_endpoint_cli::cmd::units;

namespace {

TEST(UnitEscapes, RoundTrip) {
    // The doubled characters are the hard values: "%%" becomes "%%%%" and must come back as two
    // characters, so the inverse has to consume pairs from left to right and not rescan its own
    // output.
    for (std::string value : {"", "plain", "%", "%%", "$", "$$x", "\\", "a\\$%b", "%7E$HOME\\n", "\\\\$$%%"}) {
        EXPECT_EQ(units::unescape_argument(units::escape_argument(value)), value) << value;
        EXPECT_EQ(units::unescape_specifiers(units::escape_specifiers(value)), value) << value;
    }
    // The two escapes differ in reach: specifiers double only the %, while arguments also double $
    // and backslash. Using the wrong inverse would leave or drop characters.
    EXPECT_EQ(units::escape_specifiers("a%b$c\\d"), "a%%b$c\\d");
    EXPECT_EQ(units::escape_argument("a%b$c\\d"), "a%%b$$c\\\\d");
    // A lone escape character is kept as written.
    EXPECT_EQ(units::unescape_argument("%x$"), "%x$");
}

TEST(UnitLines, SplitAndJoin) {
    using V = std::vector<std::string_view>;
    // The lines are views into the text that was passed in, so that text must outlive the result;
    // the literals here do.
    EXPECT_EQ(units::split_lines(""), V{});
    EXPECT_EQ(units::split_lines("a"), V{"a"});
    // A final newline ends the last line and does not start an empty one, but an empty line in the
    // middle is kept.
    EXPECT_EQ(units::split_lines("a\n"), V{"a"});
    EXPECT_EQ(units::split_lines("a\r\nb\r\n"), (V{"a", "b"}));
    EXPECT_EQ(units::split_lines("a\n\nb"), (V{"a", "", "b"}));
    // A carriage return is dropped only as part of "\r\n"; alone it is ordinary text, even at the
    // end.
    EXPECT_EQ(units::split_lines("a\rb\r"), (V{"a\rb\r"}));
    EXPECT_EQ(units::join_lines({"a", "b"}, true), "a\nb\n");
    EXPECT_EQ(units::join_lines({"a", "b"}, false), "a\nb");
    // The final newline is added even when there are no lines, so splitting an empty text and
    // joining it again does not give back an empty text.
    EXPECT_EQ(units::join_lines({}, true), "\n");
}

// An empty `dir` means that the service text gives no usable directory.
struct ExecCase {
    const char* label;
    std::string service;
    std::optional<std::string> dir;
};

class InstallDirFromService : public ::testing::TestWithParam<ExecCase> {};

TEST_P(InstallDirFromService, ReadsTheExecutablesDirectory) {
    const ExecCase& c = GetParam();
    auto dir = units::install_dir_from_service(c.service);
    if (c.dir) {
        ASSERT_TRUE(dir.has_value());
        EXPECT_EQ(dir->string(), *c.dir);
    } else {
        // The streamed part is evaluated only if the expectation fails, and then `dir` holds a
        // value, so the dereference is valid.
        EXPECT_FALSE(dir.has_value()) << dir->string();
    }
}

// Blanks before the key are allowed, a "#" before it is not, and the first ExecStart= line wins.
// An unclosed quote runs to the end of the line: the word is then "/opt/t/prog collect", whose
// directory is still /opt/t. A bare name or "/" gives no directory.
INSTANTIATE_TEST_SUITE_P(
    Table, InstallDirFromService,
    ::testing::Values(
        ExecCase{"quoted", "[Service]\n  ExecStart=\"/opt/tools/nimbrel-endpoint-cli\" collect --endpoint \"x\"\n",
                 "/opt/tools"},
        ExecCase{"unquoted", "ExecStart=/opt/tools/nimbrel-endpoint-cli collect\n", "/opt/tools"},
        ExecCase{"first_line_counts", "ExecStart=/a/p\nExecStart=/b/p\n", "/a"},
        ExecCase{"escapes_undone", "ExecStart=\"/opt/n%%x$y/nimbrel-endpoint-cli\" collect", "/opt/n%x$y"},
        ExecCase{"unclosed_quote", "ExecStart=\"/opt/t/prog collect", "/opt/t"},
        ExecCase{"crlf", "ExecStart=/opt/t/p\r\n", "/opt/t"},
        ExecCase{"no_line", "[Service]\nType=oneshot\n", std::nullopt},
        ExecCase{"commented_out", "#ExecStart=/opt/t/p\n", std::nullopt},
        ExecCase{"no_word", "ExecStart=   \n", std::nullopt},
        ExecCase{"bare_name", "ExecStart=nimbrel-endpoint-cli collect\n", std::nullopt},
        ExecCase{"root", "ExecStart=\"/\"\n", std::nullopt},
        ExecCase{"truncated", "[Service]\nExecSt", std::nullopt},
        ExecCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ExecStartWords, ArgumentsComeBackUnescaped) {
    // The values mix all the escaped characters. The %7E in the URL has to be written as %%7E, or
    // systemd would take it for a specifier, and reading has to restore it.
    units::ServiceUnit unit{"NIMBREL_LOG", "info", "/var/log/n", "/etc/e.env", "/opt/a%b$c/nimbrel-endpoint-cli",
                            "https://e/%7E$x\\y", "/opt/a%b$c/tessit"};
    auto words = units::exec_start_words(units::service_text(unit));
    ASSERT_TRUE(words.has_value());
    EXPECT_EQ(*words, (std::vector<std::string>{"/opt/a%b$c/nimbrel-endpoint-cli", "collect", "--endpoint",
                                                "https://e/%7E$x\\y", "--tessit-path", "/opt/a%b$c/tessit"}));
}

TEST(UnitChecks, IntervalBounds) {
    EXPECT_EQ(units::check_interval(0).error().chain(), "interval must be at least 1 second");
    EXPECT_TRUE(units::check_interval(1).ok());
    // The bounds are tested on both sides: this is the largest interval accepted, and one second
    // more is refused. UINT64_MAX gets the same message, so the check must not overflow on its way
    // there.
    EXPECT_TRUE(units::check_interval(18'446'744'073'708ULL).ok());
    const std::string too_long =
        "interval must be less than 18446744073709 seconds (systemd cannot parse a longer timer period)";
    EXPECT_EQ(units::check_interval(18'446'744'073'709ULL).error().chain(), too_long);
    EXPECT_EQ(units::check_interval(UINT64_MAX).error().chain(), too_long);
}

TEST(UnitChecks, ExecutablePaths) {
    // Percent, dollar and space are accepted, since escaping and quoting can express them;
    // backslash and single quote are refused up front. The second argument only names the path in
    // the message.
    EXPECT_TRUE(units::check_executable_path("/opt/n%x$y z/p", "binary path").ok());
    for (const char* bad : {"/opt/a\\b/p", "/opt/it's/p"}) {
        EXPECT_EQ(units::check_executable_path(bad, "binary path").error().chain(),
                  "binary path must not contain backslash or single-quote characters (systemd refuses such an "
                  "executable path)")
            << bad;
    }
}

}  // namespace
