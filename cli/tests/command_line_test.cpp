// The command line: arguments and environment in, a Command or an exit
// request (status and texts) out.

#include "command_line.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <ostream>

namespace nimbrel_endpoint_cli {

// Readable failures: print the variant and its fields.
namespace {
// Shows an absent option as none and a present but empty one as '', a difference several cases
// here turn on. The branches are if constexpr because std::to_string accepts only numbers: with an
// ordinary if, the path, string and list types would not compile.
template <class T>
std::string opt(const std::optional<T>& v) {
    if (!v) return "none";
    if constexpr (std::is_same_v<T, std::filesystem::path>)
        return "'" + v->string() + "'";
    else if constexpr (std::is_same_v<T, std::string>)
        return "'" + *v + "'";
    else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        std::string out = "[";
        for (const auto& s : *v) out += "'" + s + "',";
        return out + "]";
    } else
        return std::to_string(*v);
}
}  // namespace

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the command types and outside the unnamed ones.
void PrintTo(const Command& c, std::ostream* os) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // Picks the branch at compile time from the held type, and only the chosen branch is
            // instantiated, so each may use fields the other types lack. The last branch has no
            // test of its own: a type added to Command without a branch here would land there and
            // be handled as PolicySync.
            if constexpr (std::is_same_v<T, SelfInstall>)
                *os << "SelfInstall{prefix=" << opt(x.prefix) << " daemon=" << x.daemon << " interval=" << x.interval
                    << " api_key=" << opt(x.api_key) << " endpoint='" << x.endpoint << "' skip_deps=" << x.skip_deps
                    << "}";
            else if constexpr (std::is_same_v<T, SelfUninstall>)
                *os << "SelfUninstall{prefix=" << opt(x.prefix) << "}";
            else if constexpr (std::is_same_v<T, SelfUpdate>)
                *os << "SelfUpdate{prefix=" << opt(x.prefix) << "}";
            else if constexpr (std::is_same_v<T, SelfReconfigure>)
                *os << "SelfReconfigure{api_key=" << opt(x.api_key) << " endpoint=" << opt(x.endpoint)
                    << " plist=" << opt(x.plist_path) << " env=" << opt(x.env_file)
                    << " service=" << opt(x.service_file) << "}";
            else if constexpr (std::is_same_v<T, SetInterval>)
                *os << "SetInterval{interval=" << x.interval << " plist=" << opt(x.plist_path)
                    << " timer=" << opt(x.timer_path) << "}";
            else if constexpr (std::is_same_v<T, Collect>)
                *os << "Collect{api_key=" << opt(x.api_key) << " endpoint='" << x.endpoint << "' dry_run=" << x.dry_run
                    << " dataset=" << dataset_debug_name(x.dataset) << " tessit=" << opt(x.tessit_path)
                    << " email=" << opt(x.developer_email) << " name=" << opt(x.developer_name)
                    << " no_cache=" << x.no_cache << " probe=" << opt(x.probe) << "}";
            else
                *os << "PolicySync{api_key=" << opt(x.api_key) << " api_url=" << opt(x.api_url) << "}";
        },
        c);
}

namespace {

using Env = std::map<std::string, std::string>;

const std::string kProg = "/usr/local/bin/nimbrel-endpoint-cli";

// Takes the arguments without the program name and puts kProg in front, working on its own copy.
// The environment is a map instead of the real process environment, so a NIMBREL_API_KEY set on
// the machine running the tests isn't what this lookup returns.
ParseOutcome parse(std::vector<std::string> args, const Env& env = {}) {
    args.insert(args.begin(), kProg);
    // The lookup keeps a variable that is missing, nullopt, apart from one that is set to the
    // empty text. The map is captured by value, so the lookup doesn't depend on the lifetime of
    // the caller's map.
    return parse_command_line(args, [env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

// Uses ADD_FAILURE because the fatal FAIL returns without a value and so works only in void
// functions. The empty request returned afterwards lets the caller go on with its checks, which
// may then report follow-up failures of their own.
ExitRequest exit_of(const ParseOutcome& o) {
    if (const auto* e = std::get_if<ExitRequest>(&o)) return *e;
    ADD_FAILURE() << "expected an exit request, got a command";
    return {};
}

// ---------------------------------------------------------------------------

struct ParseCase {
    // Becomes the last part of the test's name, so it must be unique within its table and hold
    // only letters, digits and underscores. The label of UsageCase has the same limits.
    const char* label;
    std::vector<std::string> args;
    Env env;
    Command expected;
};

// Starts from a default Collect and applies the edit, so a case names only the fields that its
// arguments or variables change and the rest stand for the defaults.
Collect collect_with(auto&& edit) {
    Collect c;
    edit(c);
    return c;
}

SelfInstall install_with(auto&& edit) {
    SelfInstall c;
    edit(c);
    return c;
}

class ParsesTo : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParsesTo, Command) {
    const ParseCase& c = GetParam();
    ParseOutcome o = parse(c.args, c.env);
    // An exit request is printed in full before failing, since its stderr text tells why the
    // arguments were refused. FAIL also leaves the test, so std::get below isn't reached with the
    // wrong alternative, where it would throw.
    if (const auto* e = std::get_if<ExitRequest>(&o)) {
        FAIL() << "exit " << e->code << "\nstdout: " << e->stdout_text << "\nstderr: " << e->stderr_text;
    }
    EXPECT_EQ(std::get<Command>(o), c.expected);
}

// 2^64 - 1, the largest 64-bit unsigned value. The error table uses the number one higher for the
// overflow cases.
const std::uint64_t kMax = 18446744073709551615ULL;

// Each row gives arguments, variables and the command they must produce, and runs as a test of its
// own. The interval rows fix the accepted range at 0 to kMax, both ends included. Padding zeros
// don't count towards the size: 00000018446744073709551615 has 26 digits and still equals kMax, so
// an overflow check has to look at the value and not at the number of digits.
INSTANTIATE_TEST_SUITE_P(
    Table, ParsesTo,
    ::testing::Values(
        ParseCase{"install_defaults", {"self-install"}, {}, SelfInstall{}},
        ParseCase{"install_everything",
                  {"self-install", "--skip-deps", "--prefix", "/opt/n", "--daemon", "--interval", "600", "--api-key",
                   "k", "--endpoint=https://e.example"},
                  {},
                  SelfInstall{"/opt/n", true, 600, "k", "https://e.example", true}},
        ParseCase{"install_interval_zero", {"self-install", "--interval=0"}, {}, install_with([](SelfInstall& c) {
                      // The parser sets no lower bound: 0 is an ordinary value here and not a sign
                      // for a missing option.
                      c.interval = 0;
                  })},
        ParseCase{"install_interval_max",
                  {"self-install", "--interval", "18446744073709551615"},
                  {},
                  install_with([](SelfInstall& c) { c.interval = kMax; })},
        // "--opt=" is the empty text and does not swallow the next argument.
        ParseCase{"install_empty_key_joined",
                  {"self-install", "--api-key=", "--daemon"},
                  {},
                  install_with([](SelfInstall& c) {
                      // The equals sign already gives the option its value, the empty text.
                      // --daemon is then read as a flag; taken as the key it would leave daemon
                      // false.
                      c.api_key = "";
                      c.daemon = true;
                  })},
        ParseCase{"install_empty_key_separate", {"self-install", "--api-key", ""}, {}, install_with([](SelfInstall& c) {
                      c.api_key = "";
                  })},
        // A variable that is set but empty is present, not absent.
        ParseCase{"install_env_empty", {"self-install"}, {{"NIMBREL_API_KEY", ""}}, install_with([](SelfInstall& c) {
                      c.api_key = "";
                  })},
        ParseCase{
            "install_key_of_blanks_kept", {"self-install", "--api-key", "  k  "}, {}, install_with([](SelfInstall& c) {
                c.api_key = "  k  ";
            })},
        ParseCase{"uninstall", {"self-uninstall", "--prefix=/p"}, {}, SelfUninstall{"/p"}},
        ParseCase{"uninstall_empty_prefix", {"self-uninstall", "--prefix="}, {}, SelfUninstall{""}},
        ParseCase{"uninstall_non_utf8_path", {"self-uninstall", "--prefix", "/p/\xff"}, {}, SelfUninstall{"/p/\xff"}},
        ParseCase{"update", {"self-update"}, {}, SelfUpdate{}},
        ParseCase{"reconfigure_hidden_options",
                  {"self-reconfigure", "--endpoint", "https://x", "--plist-path", "/a", "--env-file", "/b",
                   "--service-file", "/c"},
                  {{"NIMBREL_API_KEY", "from-env"}},
                  SelfReconfigure{"from-env", "https://x", "/a", "/b", "/c"}},
        ParseCase{"reconfigure_nothing", {"self-reconfigure"}, {}, SelfReconfigure{}},
        ParseCase{"set_interval", {"set-interval", "600"}, {}, SetInterval{600, {}, {}}},
        ParseCase{"set_interval_zero_options_first",
                  {"set-interval", "--timer-path", "/t", "--plist-path=/p", "0"},
                  {},
                  SetInterval{0, "/p", "/t"}},
        ParseCase{"set_interval_max", {"set-interval", "18446744073709551615"}, {}, SetInterval{kMax, {}, {}}},
        // Unsigned decimal: leading zeros are decimal, one leading "+" is accepted.
        ParseCase{"set_interval_leading_zero", {"set-interval", "0600"}, {}, SetInterval{600, {}, {}}},
        ParseCase{"set_interval_zeros", {"set-interval", "00"}, {}, SetInterval{0, {}, {}}},
        ParseCase{"set_interval_plus", {"set-interval", "+5"}, {}, SetInterval{5, {}, {}}},
        ParseCase{"set_interval_plus_zero", {"set-interval", "+0600"}, {}, SetInterval{600, {}, {}}},
        ParseCase{"set_interval_max_zero_padded",
                  {"set-interval", "00000018446744073709551615"},
                  {},
                  SetInterval{kMax, {}, {}}},
        ParseCase{"install_interval_leading_zero", {"self-install", "--interval=+043200"}, {},
                  install_with([](SelfInstall& c) { c.interval = 43200; })},
        ParseCase{"collect_defaults", {"collect"}, {}, Collect{}},
        ParseCase{"collect_probe_accumulates",
                  {"collect", "--probe", "node,python", "--probe", "tessit"},
                  {},
                  collect_with([](Collect& c) {
                      // Each value is split at its commas and a further use of the option adds to
                      // the same list: node,python gives two items and tessit the third. --api-key
                      // and --interval, by contrast, are refused when given twice.
                      c.probe = {{"node", "python", "tessit"}};
                  })},
        ParseCase{"collect_probe_blank_kept", {"collect", "--probe", "node, python"}, {}, collect_with([](Collect& c) {
                      c.probe = {{"node", " python"}};
                  })},
        ParseCase{"collect_probe_trailing_comma", {"collect", "--probe=node,"}, {}, collect_with([](Collect& c) {
                      // A comma at the end opens one more item, which is empty. In the same way,
                      // --probe= in the next row gives a list with one empty item, not an absent
                      // option.
                      c.probe = {{"node", ""}};
                  })},
        ParseCase{
            "collect_probe_empty", {"collect", "--probe="}, {}, collect_with([](Collect& c) { c.probe = {{""}}; })},
        ParseCase{"collect_env_key", {"collect"}, {{"NIMBREL_API_KEY", "env-key"}}, collect_with([](Collect& c) {
                      // The variable fills the option because the arguments don't give it. The
                      // next two rows put both in play: the command line wins, even when its value
                      // is empty.
                      c.api_key = "env-key";
                  })},
        ParseCase{"collect_command_line_key_wins",
                  {"collect", "--api-key", "cli-key"},
                  {{"NIMBREL_API_KEY", "env-key"}},
                  collect_with([](Collect& c) { c.api_key = "cli-key"; })},
        ParseCase{"collect_empty_key_wins_over_env",
                  {"collect", "--api-key="},
                  {{"NIMBREL_API_KEY", "env-key"}},
                  collect_with([](Collect& c) { c.api_key = ""; })},
        ParseCase{"collect_hidden_identity",
                  {"collect", "--developer-email", "a@b.c", "--developer-name=Ann"},
                  {},
                  collect_with([](Collect& c) {
                      // These two options are left out of the help text, as a test further down
                      // checks, but must still be accepted.
                      c.developer_email = "a@b.c";
                      c.developer_name = "Ann";
                  })},
        ParseCase{"collect_identity_env",
                  {"collect"},
                  {{"NIMBRELLAB_DEVELOPER_EMAIL", "e@x"}, {"NIMBRELLAB_DEVELOPER_NAME", ""}},
                  collect_with([](Collect& c) {
                      c.developer_email = "e@x";
                      c.developer_name = "";
                  })},
        ParseCase{"collect_everything",
                  {"collect", "--no-cache", "--dataset", "alerts", "--dry-run", "--tessit-path", "/t/tessit",
                   "--endpoint", "http://127.0.0.1:9"},
                  {},
                  collect_with([](Collect& c) {
                      c.no_cache = true;
                      c.dataset = Dataset::Alerts;
                      c.dry_run = true;
                      c.tessit_path = "/t/tessit";
                      c.endpoint = "http://127.0.0.1:9";
                  })},
        ParseCase{"collect_dataset_assets", {"collect", "--dataset=assets"}, {}, collect_with([](Collect& c) {
                      c.dataset = Dataset::Assets;
                  })},
        ParseCase{"collect_joined_value_may_start_with_dash",
                  {"collect", "--api-key=-k", "--probe=-x"},
                  {},
                  collect_with([](Collect& c) {
                      // The equals sign ties the value to its option, so a leading dash doesn't
                      // matter. In the separate form, --api-key --dry-run is refused as a missing
                      // value; see option_as_value in the error table.
                      c.api_key = "-k";
                      c.probe = {{"-x"}};
                  })},
        ParseCase{"joined_value_keeps_later_equals", {"collect", "--api-key=a=b"}, {}, collect_with([](Collect& c) {
                      // Name and value part at the first equals sign: --api-key=a=b is the option
                      // --api-key with the value a=b. Splitting at the last one would look for an
                      // option called --api-key=a.
                      c.api_key = "a=b";
                  })},
        ParseCase{"policy_sync",
                  {"policy-sync", "--api-url", "https://dev"},
                  {{"NIMBREL_API_KEY", "k"}},
                  PolicySync{"k", "https://dev"}},
        ParseCase{"policy_sync_nothing", {"policy-sync"}, {}, PolicySync{}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------

struct UsageCase {
    const char* label;
    std::vector<std::string> args;
    Env env;
    const char* message;  // part of the "error: " line
    const char* usage;    // the usage line shown
};

class UsageErrorCase : public ::testing::TestWithParam<UsageCase> {};

// Checks the shape that the usage errors in the table share whatever the mistake: status 2,
// nothing on stdout, and on stderr a line starting with error:, the usage line of the subcommand
// reached so far and a pointer to --help.
TEST_P(UsageErrorCase, ExitsTwoWithErrorUsageAndHint) {
    const UsageCase& c = GetParam();
    ExitRequest e = exit_of(parse(c.args, c.env));
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.stdout_text, "");
    EXPECT_THAT(e.stderr_text, ::testing::StartsWith("error: "));
    // Cuts the text at the first blank line, so the message has to appear in the error part: a
    // match in the usage line further down doesn't count. Without a blank line find returns npos
    // and substr keeps the whole text.
    std::string first_line = e.stderr_text.substr(0, e.stderr_text.find("\n\n"));
    EXPECT_THAT(first_line, ::testing::HasSubstr(c.message));
    // The line breaks on both sides pin the whole line. Without the last one, an expected usage of
    // self-update [OPTIONS] would also match a line that goes on with further arguments.
    EXPECT_THAT(e.stderr_text, ::testing::HasSubstr(std::string("\nUsage: nimbrel-endpoint-cli ") + c.usage + "\n"));
    EXPECT_THAT(e.stderr_text, ::testing::HasSubstr("'--help'"));
}

// A row's usage tells how far parsing had come: <COMMAND> when no subcommand was recognized, the
// subcommand's own line after that. The number rows cover both ends: 18446744073709551616 is one
// above the largest value and must be reported as too large instead of wrapping to 0, with or
// without a plus sign, while -1 must be reported as a bad value and not as an unknown option. A
// blank, a hex prefix, a lone plus or a second sign is refused, since only decimal digits after
// one optional plus are accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, UsageErrorCase,
    ::testing::Values(
        UsageCase{"unknown_subcommand", {"bogus"}, {}, "unrecognized subcommand 'bogus'", "<COMMAND>"},
        UsageCase{"unknown_top_option", {"--bogus"}, {}, "--bogus", "<COMMAND>"},
        UsageCase{"unknown_option", {"collect", "--bogus"}, {}, "--bogus", "collect [OPTIONS]"},
        UsageCase{"other_subcommands_option", {"self-update", "--daemon"}, {}, "--daemon", "self-update [OPTIONS]"},
        UsageCase{"version_below_top_level", {"collect", "-V"}, {}, "-V", "collect [OPTIONS]"},
        UsageCase{"second_subcommand", {"collect", "self-install"}, {}, "self-install", "collect [OPTIONS]"},
        UsageCase{"flag_twice",
                  {"collect", "--dry-run", "--dry-run"},
                  {},
                  "'--dry-run' cannot be used multiple",
                  "collect [OPTIONS]"},
        UsageCase{"daemon_twice",
                  {"self-install", "--daemon", "--daemon"},
                  {},
                  "'--daemon' cannot be used",
                  "self-install [OPTIONS]"},
        UsageCase{"option_twice",
                  {"collect", "--api-key=a", "--api-key", "b"},
                  {},
                  "'--api-key <API_KEY>' cannot",
                  "collect [OPTIONS]"},
        UsageCase{"interval_twice",
                  {"self-install", "--interval", "1", "--interval=2"},
                  {},
                  "cannot be used multiple",
                  "self-install [OPTIONS]"},
        UsageCase{"value_joined_to_flag",
                  {"collect", "--dry-run=true"},
                  {},
                  "unexpected value for '--dry-run' found",
                  "collect [OPTIONS]"},
        UsageCase{"misplaced_option_with_value",
                  {"self-uninstall", "--api-key=k"},
                  {},
                  "unexpected argument '--api-key' found",
                  "self-uninstall [OPTIONS]"},
        UsageCase{"missing_value",
                  {"collect", "--api-key"},
                  {},
                  "a value is required for '--api-key <API_KEY>'",
                  "collect [OPTIONS]"},
        // An option is not taken as the value of the one before it.
        UsageCase{"option_as_value",
                  {"collect", "--api-key", "--dry-run"},
                  {},
                  "a value is required for '--api-key <API_KEY>'",
                  "collect [OPTIONS]"},
        UsageCase{"short_option_as_value",
                  {"self-install", "--interval", "-h"},
                  {},
                  "a value is required for '--interval <INTERVAL>'",
                  "self-install [OPTIONS]"},
        UsageCase{"dataset_capitals",
                  {"collect", "--dataset", "ALL"},
                  {},
                  "invalid value 'ALL' for '--dataset <DATASET>'",
                  "collect [OPTIONS]"},
        UsageCase{"dataset_unknown_lists_values",
                  {"collect", "--dataset=both"},
                  {},
                  "[possible values: all, assets, alerts]",
                  "collect [OPTIONS]"},
        UsageCase{"set_interval_missing", {"set-interval"}, {}, "<INTERVAL>", "set-interval [OPTIONS] <INTERVAL>"},
        UsageCase{"set_interval_negative",
                  {"set-interval", "-1"},
                  {},
                  "invalid value '-1' for '<INTERVAL>'",
                  "set-interval [OPTIONS] <INTERVAL>"},
        UsageCase{
            "set_interval_plus_alone", {"set-interval", "+"}, {}, "invalid value '+'", "set-interval [OPTIONS] <INTERVAL>"},
        UsageCase{"set_interval_two_pluses",
                  {"set-interval", "++5"},
                  {},
                  "invalid value '++5'",
                  "set-interval [OPTIONS] <INTERVAL>"},
        UsageCase{"set_interval_plus_minus",
                  {"set-interval", "+-5"},
                  {},
                  "invalid value '+-5'",
                  "set-interval [OPTIONS] <INTERVAL>"},
        UsageCase{"set_interval_hex", {"set-interval", "0x10"}, {}, "invalid digit", "set-interval [OPTIONS] <INTERVAL>"},
        UsageCase{"set_interval_plus_overflow",
                  {"set-interval", "+18446744073709551616"},
                  {},
                  "too large",
                  "set-interval [OPTIONS] <INTERVAL>"},
        UsageCase{
            "set_interval_empty", {"set-interval", ""}, {}, "invalid value ''", "set-interval [OPTIONS] <INTERVAL>"},
        UsageCase{"set_interval_overflow",
                  {"set-interval", "18446744073709551616"},
                  {},
                  "too large",
                  "set-interval [OPTIONS] <INTERVAL>"},
        UsageCase{"set_interval_not_a_number",
                  {"set-interval", "12a"},
                  {},
                  "invalid digit",
                  "set-interval [OPTIONS] <INTERVAL>"},
        UsageCase{
            "set_interval_blank", {"set-interval", " 5"}, {}, "invalid digit", "set-interval [OPTIONS] <INTERVAL>"},
        UsageCase{
            "set_interval_two_numbers", {"set-interval", "5", "6"}, {}, "'6'", "set-interval [OPTIONS] <INTERVAL>"},
        UsageCase{"install_interval_negative",
                  {"self-install", "--interval", "-1"},
                  {},
                  "invalid value '-1' for '--interval <INTERVAL>'",
                  "self-install [OPTIONS]"},
        UsageCase{"install_interval_empty",
                  {"self-install", "--interval="},
                  {},
                  "invalid value ''",
                  "self-install [OPTIONS]"},
        UsageCase{"text_not_utf8", {"collect", "--api-key", "k\xff"}, {}, "invalid UTF-8", "collect [OPTIONS]"},
        UsageCase{"probe_not_utf8", {"collect", "--probe", "node,\xc3"}, {}, "invalid UTF-8", "collect [OPTIONS]"},
        UsageCase{
            "env_not_utf8", {"policy-sync"}, {{"NIMBREL_API_KEY", "\xfe"}}, "NIMBREL_API_KEY", "policy-sync [OPTIONS]"},
        UsageCase{
            "help_unknown_subcommand", {"help", "bogus"}, {}, "unrecognized subcommand 'bogus'", "help [COMMAND]"}),
    [](const auto& info) { return std::string(info.param.label); });

// An option where it does not belong may carry the API key: whatever the
// mistake, no value given with an option is echoed.
TEST(UsageError, MisplacedOptionValuesAreNotEchoed) {
    // SECRET marks the value in each row, and the rows vary the way it goes astray: joined or
    // separate, before the subcommand, under a misspelled name, on a flag that takes no value, on
    // a subcommand without that option, and behind --. An error message that quotes the whole
    // argument would fail the joined rows, so only the part before the equals sign may be shown.
    const std::vector<std::vector<std::string>> cases = {
        {"self-uninstall", "--api-key=SECRET"},
        {"self-update", "--api-key", "SECRET"},
        {"set-interval", "5", "--api-key=SECRET"},
        {"--api-key=SECRET", "collect"},
        {"--api-key", "SECRET", "collect"},
        {"collect", "--api-url=SECRET"},
        {"collect", "--apikey=SECRET"},
        {"collect", "--dry-run=SECRET"},
        {"self-install", "--daemon=SECRET"},
        {"policy-sync", "--endpoint=SECRET", "--api-key", "k"},
        {"help", "--api-key=SECRET"},
        {"collect", "--", "--api-key=SECRET"},
    };
    for (const auto& args : cases) {
        ExitRequest e = exit_of(parse(args));
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(e.code, 2) << shown;
        EXPECT_THAT(e.stderr_text, ::testing::StartsWith("error: ")) << shown;
        EXPECT_THAT(e.stderr_text, ::testing::Not(::testing::HasSubstr("SECRET"))) << shown << "\n" << e.stderr_text;
    }
}

TEST(UsageError, NonUtf8ValueIsShownLossilyAndKeyValuesAreNotEchoed) {
    // A dataset value may be echoed, with the byte that isn't UTF-8 replaced by U+FFFD, the bytes
    // EF BF BD.
    ExitRequest e = exit_of(parse({"collect", "--dataset", "a\xff"}));
    EXPECT_EQ(e.code, 2);
    EXPECT_THAT(e.stderr_text, ::testing::HasSubstr("'a\xEF\xBF\xBD'"));

    // The key is bad in the same way, but here not even its readable part may appear. The option
    // that the value belongs to decides, not the kind of error.
    ExitRequest k = exit_of(parse({"collect", "--api-key", "secret\xff"}));
    EXPECT_THAT(k.stderr_text, ::testing::Not(::testing::HasSubstr("secret")));
}

// ---------------------------------------------------------------------------

TEST(HelpAndVersion, NoArgumentsPrintsTopLevelHelpOnStderrWithStatusTwo) {
    // parse adds the program name, so the command line here is that name alone. Asking for nothing
    // counts as an error, so this help goes to stderr with status 2, whereas a requested help goes
    // to stdout with status 0.
    ExitRequest e = exit_of(parse({}));
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.stdout_text, "");
    EXPECT_THAT(e.stderr_text, ::testing::StartsWith("Endpoint bill-of-materials collector\n\nUsage: "
                                                     "nimbrel-endpoint-cli <COMMAND>\n"));
    // The subcommands in their order.
    std::size_t at = 0;
    for (const char* sub : {"self-install", "self-uninstall", "self-update", "self-reconfigure", "set-interval",
                            "collect", "policy-sync", "help"}) {
        // Starts at the previous hit, so a subcommand listed too early isn't found and the order
        // is checked along with the presence. The line break, the two blanks in front and the
        // blank behind tie the match to an entry of the list; a name inside a description doesn't
        // count.
        std::size_t found = e.stderr_text.find(std::string("\n  ") + sub + " ", at);
        ASSERT_NE(found, std::string::npos) << sub;
        at = found;
    }
    // This call has not even a program name, so the parser must not read a first argument without
    // checking that there is one.
    EXPECT_EQ(exit_of(parse_command_line({}, {})).code, 2);
}

TEST(HelpAndVersion, VersionOnStdoutWithStatusZero) {
    for (const char* flag : {"-V", "--version"}) {
        ExitRequest e = exit_of(parse({flag}));
        EXPECT_EQ(e.code, 0);
        // The version is written out here and in the next test, so both places have to follow when
        // it changes.
        EXPECT_EQ(e.stdout_text, "nimbrel-endpoint-cli 1.4.0\n");
        EXPECT_EQ(e.stderr_text, "");
    }
}

TEST(HelpAndVersion, UsageLinesUseTheProgramsFileName) {
    ExitRequest e = exit_of(parse_command_line({"/tmp/x/renamed-tool", "collect", "--bogus"}, {}));
    EXPECT_THAT(e.stderr_text, ::testing::HasSubstr("Usage: renamed-tool collect [OPTIONS]"));
    // The version keeps the command's own name.
    EXPECT_EQ(exit_of(parse_command_line({"/tmp/x/renamed-tool", "-V"}, {})).stdout_text,
              "nimbrel-endpoint-cli 1.4.0\n");
}

TEST(HelpAndVersion, HelpRequestsGoToStdoutWithStatusZero) {
    // These rows also show that help comes before other errors: set-interval lacks its number and
    // ALL is no valid dataset, both of which end in status 2 without -h.
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"-h"},
                                               {"--help"},
                                               {"help"},
                                               {"collect", "-h"},
                                               {"collect", "--help"},
                                               {"help", "collect"},
                                               {"set-interval", "-h"},  // help wins over the missing INTERVAL
                                               {"help", "help"},
                                               {"collect", "--dataset", "ALL", "-h"}}) {
        ExitRequest e = exit_of(parse(args));
        EXPECT_EQ(e.code, 0) << args.back();
        EXPECT_EQ(e.stderr_text, "") << args.back();
        EXPECT_THAT(e.stdout_text, ::testing::HasSubstr("Usage: nimbrel-endpoint-cli")) << args.back();
    }
    EXPECT_EQ(exit_of(parse({"help", "collect"})).stdout_text, exit_of(parse({"collect", "--help"})).stdout_text);
    EXPECT_THAT(exit_of(parse({"help"})).stdout_text, ::testing::StartsWith("Endpoint bill-of-materials collector"));
}

TEST(HelpAndVersion, CollectHelpShowsVariableNamesNeverValuesAndHidesIdentityOptions) {
    // Values are set for the variables so that a help text which printed them would fail the
    // checks below.
    Env env{{"NIMBREL_API_KEY", "s3cr3t-value"},
            {"NIMBRELLAB_DEVELOPER_EMAIL", "hidden@example.com"},
            {"NIMBRELLAB_DEVELOPER_NAME", "Hidden Name"}};
    for (const char* flag : {"-h", "--help"}) {
        std::string h = exit_of(parse({"collect", flag}, env)).stdout_text;
        EXPECT_THAT(h, ::testing::HasSubstr("--api-key <API_KEY>"));
        EXPECT_THAT(h, ::testing::HasSubstr("[env: NIMBREL_API_KEY]"));
        EXPECT_THAT(h, ::testing::HasSubstr("[default: " + production_api_url() + "]"));
        EXPECT_THAT(h, ::testing::HasSubstr("--probe <PROBE>"));
        EXPECT_THAT(h, ::testing::HasSubstr("- assets: Collect software components only \u2014 skip the alert engine"));
        EXPECT_THAT(h, ::testing::HasSubstr("[default: all]"));
        // The first and the last two are values, the others names. NIMBRELLAB_DEVELOPER is the
        // common start of both identity variables, so one entry covers the two of them.
        for (const char* absent : {"s3cr3t-value", "--developer-email", "--developer-name", "NIMBRELLAB_DEVELOPER",
                                   "hidden@example.com", "Hidden Name"}) {
            EXPECT_THAT(h, ::testing::Not(::testing::HasSubstr(absent))) << flag;
        }
    }
}

TEST(HelpAndVersion, ShortAndLongTexts) {
    // -h gives the short text and --help the long one; the checks below pin the differences
    // between them. The short text opens with the summary without a full stop, then a blank line
    // and the usage.
    std::string s = exit_of(parse({"collect", "-h"})).stdout_text;
    std::string l = exit_of(parse({"collect", "--help"})).stdout_text;
    EXPECT_THAT(s, ::testing::StartsWith("Collect installed components and optionally submit to the Nimbrel Labs "
                                         "API\n\nUsage: nimbrel-endpoint-cli collect [OPTIONS]\n"));
    EXPECT_THAT(s, ::testing::Not(::testing::HasSubstr("force a fresh scan")));
    // Long texts: the short text, ".", a blank line, the paragraphs.
    EXPECT_THAT(l, ::testing::StartsWith(
                       "Collect installed components and optionally submit to the Nimbrel Labs API.\n\nBy default "
                       "both assets (software components) and alerts are collected and published together.  Use "
                       "`--dataset` to run only one pipeline so the VS Code extension can call them "
                       "independently.\n\nUsage: "));
    // In the long text an option's further paragraphs are indented by ten blanks and set off by an
    // empty line.
    EXPECT_THAT(l, ::testing::HasSubstr("Run only the named probes (comma-separated).\n\n"
                                        "          Each value must be the stable name of a registered probe"));
    EXPECT_THAT(l, ::testing::HasSubstr(
                       "\n\n          Example: `--probe node,python` runs only the Node.js and Python probes."));

    std::string install = exit_of(parse({"self-install", "--help"})).stdout_text;
    EXPECT_THAT(install, ::testing::StartsWith("Copy the binary to the install prefix and print PATH "
                                               "instructions.\n\nWith `--daemon`, also installs"));
    EXPECT_THAT(install, ::testing::HasSubstr("Install and start the background daemon (requires root/admin).\n\n"
                                              "          Installs to `/usr/local/bin` (Unix)"));
    // The long help wraps the address in angle brackets, inside the square brackets of the
    // default. The help of collect shows the same address without them.
    EXPECT_THAT(install, ::testing::HasSubstr("Nimbrel Labs API endpoint used by the daemon [default: <" +
                                              production_api_url() + ">]"));
    EXPECT_THAT(exit_of(parse({"self-install", "-h"})).stdout_text,
                ::testing::HasSubstr("Daemon run interval in seconds [default: 43200]"));
    EXPECT_THAT(exit_of(parse({"policy-sync", "-h"})).stdout_text,
                ::testing::HasSubstr(std::string("(e.g. <") + NIMBREL_DEV_API_URL + ">) to sync against dev"));
    EXPECT_THAT(exit_of(parse({"self-reconfigure", "--help"})).stdout_text,
                ::testing::HasSubstr("take effect immediately.  At least one of"));
}

TEST(HelpAndVersion, HiddenPathOptionsAreNotShown) {
    // The parser still accepts these options, as the reconfigure and set-interval rows of the
    // first table show; only the help leaves them out. The check for --endpoint makes sure that
    // options are listed at all, without which the absence of the others would prove nothing.
    std::string r = exit_of(parse({"self-reconfigure", "--help"})).stdout_text;
    std::string i = exit_of(parse({"set-interval", "--help"})).stdout_text;
    for (const char* hidden : {"--plist-path", "--env-file", "--service-file"}) {
        EXPECT_THAT(r, ::testing::Not(::testing::HasSubstr(hidden)));
    }
    EXPECT_THAT(r, ::testing::HasSubstr("--endpoint <ENDPOINT>"));
    EXPECT_THAT(i, ::testing::Not(::testing::HasSubstr("--timer-path")));
    EXPECT_THAT(i, ::testing::Not(::testing::HasSubstr("--plist-path")));
    EXPECT_THAT(exit_of(parse({"set-interval", "-h"})).stdout_text,
                ::testing::HasSubstr("\n  <INTERVAL>  Interval in seconds between scans\n"));
}

TEST(Robustness, OddArgumentListsEndInHelpVersionOrUsageError) {
    // The rows use forms that are easy to misread: a value on --help, two short flags in one
    // argument, a lone dash, an option with an empty name, bytes that aren't UTF-8 and empty
    // arguments. Which of the two statuses comes out is left open; what counts is that no row
    // yields a command and that parsing comes back with a result.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"--help=x"},
                                                                               {"-hV"},
                                                                               {"--", "collect"},
                                                                               {"collect", "--", "--dry-run"},
                                                                               {"-"},
                                                                               {"collect", "-"},
                                                                               {"collect", "--=x"},
                                                                               {"collect", "--probe"},
                                                                               {"help", "collect", "extra"},
                                                                               {"\xff\xfe"},
                                                                               {"collect", "--\xff"},
                                                                               {"set-interval", "--", "-5"},
                                                                               {"", ""}}) {
        ParseOutcome o = parse(args);
        // Fatal on failure, so that std::get below can't throw. front() needs a row that isn't
        // empty, which holds for the rows above.
        ASSERT_TRUE(std::holds_alternative<ExitRequest>(o)) << args.front();
        int code = std::get<ExitRequest>(o).code;
        EXPECT_TRUE(code == 0 || code == 2) << args.front();
    }
}

TEST(DatasetNames, DebugNamesAndWords) {
    // The debug names are what PrintTo writes into failure messages; the word is in lower case
    // like the values that --dataset accepts.
    EXPECT_EQ(dataset_debug_name(Dataset::All), "All");
    EXPECT_EQ(dataset_debug_name(Dataset::Assets), "Assets");
    EXPECT_EQ(dataset_debug_name(Dataset::Alerts), "Alerts");
    EXPECT_EQ(dataset_word(Dataset::Alerts), "alerts");
}

}  // namespace
}  // namespace nimbrel_endpoint_cli
