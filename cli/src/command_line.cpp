// The command line. The options of every subcommand are described once, in
// the tables below, and each row names the field of the subcommand's struct
// that it fills; CLI11 matches the arguments against the rows, and the values
// are then converted here (integers, dataset words, UTF-8 checks, environment
// fallbacks, the splitting of `--probe`), because CLI11's own conversions and
// fallbacks do not behave the way this program needs. Help, version and usage
// texts are rendered from the same tables.

#include "command_line.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli {

// Turns an argument vector into a filled Command or an ExitRequest holding text and an exit
// status. parse_command_line guards parse_impl, whose order is fixed: prepare checks and
// normalises the raw arguments, build_app registers the rows of definition() with CLI11, CLI11
// parses, repeated options are refused, and convert fills the struct. Help, version and faults
// leave this path early, as CLI11 exceptions or a UsageError, and end in help_request or
// usage_error. The table is built once and read by the parser, the help renderer and the error
// messages alike.
std::string_view dataset_debug_name(Dataset dataset) {
    switch (dataset) {
        case Dataset::All: return "All";
        case Dataset::Assets: return "Assets";
        case Dataset::Alerts: return "Alerts";
    }
    // The switch has no default, so a compiler can warn about an enumerator without a case; this
    // return covers a value outside the enumerators.
    return "All";
}

// These words are input as well as output: parse_dataset compares the argument with them and
// option_notes prints them, so changing one changes what `--dataset` accepts.
std::string_view dataset_word(Dataset dataset) {
    switch (dataset) {
        case Dataset::All: return "all";
        case Dataset::Assets: return "assets";
        case Dataset::Alerts: return "alerts";
    }
    return "all";
}

std::string production_api_url() { return NIMBREL_PRODUCTION_API_URL; }

namespace {

// ---------------------------------------------------------------------------
// The definition.

enum class Kind { Flag, Text, Path, U64, DatasetWord, TextList };

// A converted option value: one alternative per kind.
using OptionValue =
    std::variant<bool, std::string, std::filesystem::path, std::uint64_t, Dataset, std::vector<std::string>>;

// The kind of option that fills a field of this type, and the alternative of
// OptionValue that it converts to.
template <class Field>
struct FieldKind;
// The primary template has no definition, so binding a field of a type not listed here fails to
// compile instead of picking a wrong kind.
template <>
struct FieldKind<bool> {
    static constexpr Kind kind = Kind::Flag;
    using Value = bool;
};
template <>
struct FieldKind<std::string> {
    static constexpr Kind kind = Kind::Text;
    using Value = std::string;
};
// Inherits Kind::Text and the value type std::string; storing a string into the optional field
// makes it non-empty, so an option that was not given stays distinguishable from an empty text.
template <>
struct FieldKind<std::optional<std::string>> : FieldKind<std::string> {};
template <>
struct FieldKind<std::optional<std::filesystem::path>> {
    static constexpr Kind kind = Kind::Path;
    using Value = std::filesystem::path;
};
template <>
struct FieldKind<std::uint64_t> {
    static constexpr Kind kind = Kind::U64;
    using Value = std::uint64_t;
};
template <>
struct FieldKind<Dataset> {
    static constexpr Kind kind = Kind::DatasetWord;
    using Value = Dataset;
};
// The optional keeps "no list given" apart from a list that was given, whatever its contents.
template <>
struct FieldKind<std::optional<std::vector<std::string>>> {
    static constexpr Kind kind = Kind::TextList;
    using Value = std::vector<std::string>;
};

// One row of the table. The name is also the key: build_app registers the option under it and
// option_value looks it up again, dashes included.
struct OptionDef {
    std::string name;        // "--prefix", or the value name of a positional
    std::string value_name;  // empty for flags
    Kind kind = Kind::Text;
    std::string help;
    std::vector<std::string> long_paragraphs;  // added after the help in long help
    std::string env;                           // environment fallback, if any
    // When false, the fallback is still read but option_notes leaves out its "[env: ...]" text.
    bool show_env = true;
    bool hidden = false;
    // Text for the help only. The value really used when the option is absent comes from
    // SubcommandDef::defaults, so the two must be kept in step.
    std::string shown_default;  // "[default: ...]" added by the help renderer
    bool positional = false;
    // Checked by convert, not by CLI11, so that the error has this program's own wording.
    bool required = false;
    // When false, parse_impl refuses a second occurrence.
    bool repeatable = false;
    // Stores the converted value into the option's field of the command.
    std::function<void(Command&, OptionValue)> store;
};

// The options must be bound to fields of the same struct that `defaults` holds: the store
// functions use std::get on the Command, which throws when another alternative is active.
struct SubcommandDef {
    std::string name;
    std::string about;
    std::vector<std::string> long_paragraphs;
    std::vector<OptionDef> options;
    // The subcommand's struct with its defaults, before any option is stored.
    Command defaults;
};

struct DatasetValueDef {
    Dataset value;
    const char* help;
};

// The order of the rows is the order of the possible values in the help and of the comparisons in
// parse_dataset.
const DatasetValueDef kDatasetValues[] = {
    {Dataset::All, "Collect software components and run the alert engine (default)"},
    {Dataset::Assets, "Collect software components only \u2014 skip the alert engine"},
    {Dataset::Alerts, "Run the alert engine only \u2014 skip asset publishing"},
};

const char* const kAbout = "Endpoint bill-of-materials collector";
// This subcommand has no row in definition(), so find_subcommand returns null for it and callers
// compare the name themselves.
const char* const kHelpSubcommand = "help";
const char* const kHelpSubcommandAbout = "Print this message or the help of the given subcommand(s)";

// An option bound to `field` of the subcommand struct `Sub`; its kind follows
// from the field's type.
template <class Sub, class Field>
OptionDef bound(std::string name, std::string value_name, Field Sub::*field, std::string help) {
    using K = FieldKind<Field>;
    // Kind and value type come from the same FieldKind, which keeps option_value and the store
    // function in agreement. A bool field gives Kind::Flag, option_value then yields a bool, and
    // std::get<bool> below finds it.
    OptionDef o;
    o.name = std::move(name);
    o.value_name = std::move(value_name);
    o.kind = K::kind;
    o.help = std::move(help);
    // The member pointer is captured by value, so the row can be copied and moved freely and still
    // writes to the right field of whichever Command it is given.
    o.store = [field](Command& command, OptionValue v) {
        std::get<Sub>(command).*field = std::get<typename K::Value>(std::move(v));
    };
    return o;
}

template <class Sub>
OptionDef flag(std::string name, bool Sub::*field, std::string help, std::vector<std::string> paragraphs = {}) {
    // The empty value name is harmless for a flag, since option_label and display_name leave the
    // value part out for Kind::Flag.
    OptionDef o = bound(std::move(name), "", field, std::move(help));
    o.long_paragraphs = std::move(paragraphs);
    return o;
}

template <class Sub, class Field>
OptionDef value(std::string name, std::string value_name, Field Sub::*field, std::string help) {
    // A bool field would be registered as a flag, which takes no value, so the value name given
    // here would describe something the parser refuses.
    static_assert(FieldKind<Field>::kind != Kind::Flag, "a value option needs a field that is not a flag");
    return bound(std::move(name), std::move(value_name), field, std::move(help));
}

// Takes the row by value and returns it, so the calls can be nested around value(). The fallback
// is consulted by text_value, which serves Kind::Text; on a row of another kind the name would
// have no effect on the result.
OptionDef with_env(OptionDef o, std::string env, bool show = true) {
    o.env = std::move(env);
    o.show_env = show;
    return o;
}

// A hidden row is still registered and converted like the others; subcommand_help is what skips
// it.
OptionDef hidden(OptionDef o) {
    o.hidden = true;
    return o;
}

// Shared by the subcommands that take an install directory; `Sub` must have a member `prefix` of a
// type that FieldKind knows.
template <class Sub>
OptionDef prefix_option() {
    return value("--prefix", "PREFIX", &Sub::prefix, "Override the default install directory");
}

const std::vector<SubcommandDef>& definition() {
    // Built on the first call and kept for the life of the process. find_subcommand and
    // find_option hand out pointers into this vector, so it must stay const.
    static const std::vector<SubcommandDef> subs = [] {
        std::vector<SubcommandDef> d;
        const std::string prod = production_api_url();

        // The order of these entries is the order of the "Commands" list in the help, and the
        // order of the rows inside one is the order of its options.
        d.push_back(SubcommandDef{
            "self-install",
            "Copy the binary to the install prefix and print PATH instructions",
            {"With `--daemon`, also installs and starts the OS background daemon (launchd on macOS, systemd on "
             "Linux, Task Scheduler on Windows). Daemon installation requires root / administrator privileges."},
            {
                prefix_option<SelfInstall>(),
                flag("--daemon", &SelfInstall::daemon, "Install and start the background daemon (requires root/admin)",
                     {"Installs to `/usr/local/bin` (Unix) or `C:\\Program Files\\...` (Windows) when no "
                      "`--prefix` is given."}),
                value("--interval", "INTERVAL", &SelfInstall::interval,
                      "Daemon run interval in seconds [default: 43200]"),
                with_env(value("--api-key", "API_KEY", &SelfInstall::api_key,
                               "Nimbrel Labs API key embedded into the daemon environment. Required when "
                               "`--daemon` is set. May also be supplied via the `NIMBREL_API_KEY` environment "
                               "variable"),
                         kApiKeyEnv),
                value("--endpoint", "ENDPOINT", &SelfInstall::endpoint,
                      "Nimbrel Labs API endpoint used by the daemon [default: <" + prod + ">]"),
                flag("--skip-deps", &SelfInstall::skip_deps, "Skip downloading dependencies (tessit, osquery)",
                     {"Use this flag when you manage dependencies separately or in environments where outbound "
                      "downloads are restricted."}),
            },
            SelfInstall{}});

        d.push_back(SubcommandDef{"self-uninstall",
                                  "Remove the installed binary and stop the OS daemon (if installed)",
                                  {},
                                  {prefix_option<SelfUninstall>()},
                                  SelfUninstall{}});

        d.push_back(SubcommandDef{"self-update",
                                  "Download the latest release from the CDN and reinstall in-place",
                                  {},
                                  {prefix_option<SelfUpdate>()},
                                  SelfUpdate{}});

        d.push_back(SubcommandDef{
            "self-reconfigure",
            "Update the daemon API key and/or endpoint without reinstalling",
            {"Modifies the running daemon's configuration files in place (launchd plist on macOS, systemd env + "
             "service files on Linux, registry and Task Scheduler action on Windows) and reloads the daemon so the "
             "new values take effect immediately.  At least one of `--api-key` or `--endpoint` must be supplied."},
            {
                with_env(value("--api-key", "API_KEY", &SelfReconfigure::api_key,
                               "New Nimbrel Labs API key to store in the daemon config. May also be supplied via "
                               "the `NIMBREL_API_KEY` environment variable"),
                         kApiKeyEnv),
                value("--endpoint", "ENDPOINT", &SelfReconfigure::endpoint,
                      "New Nimbrel Labs API endpoint URL to embed in the daemon config"),
                hidden(value("--plist-path", "PLIST_PATH", &SelfReconfigure::plist_path,
                             "Override the default launchd plist path (macOS only, hidden)")),
                hidden(value("--env-file", "ENV_FILE", &SelfReconfigure::env_file,
                             "Override the default systemd env file path (Linux only, hidden)")),
                hidden(value("--service-file", "SERVICE_FILE", &SelfReconfigure::service_file,
                             "Override the default systemd service file path (Linux only, hidden)")),
            },
            SelfReconfigure{}});

        // The name has no leading dashes, which makes CLI11 register it as a positional argument.
        OptionDef interval = value("INTERVAL", "INTERVAL", &SetInterval::interval, "Interval in seconds between scans");
        // CLI11 goes by the name, but the help, the usage line and find_option go by this field,
        // so both must say positional.
        interval.positional = true;
        // Changes the label to "<INTERVAL>" and makes convert report the argument when it is
        // absent.
        interval.required = true;
        d.push_back(SubcommandDef{"set-interval",
                                  "Update the run interval of the background daemon",
                                  {},
                                  {
                                      interval,
                                      hidden(value("--plist-path", "PLIST_PATH", &SetInterval::plist_path,
                                                   "Override the default launchd plist path (macOS only, hidden)")),
                                      hidden(value("--timer-path", "TIMER_PATH", &SetInterval::timer_path,
                                                   "Override the default systemd timer path (Linux only, hidden)")),
                                  },
                                  SetInterval{}});

        OptionDef endpoint = value("--endpoint", "ENDPOINT", &Collect::endpoint, "Nimbrel Labs API endpoint");
        // The same production URL that the self-install help names; it is help text here, and the
        // field itself starts with what Collect{} gives it.
        endpoint.shown_default = prod;
        OptionDef dataset = value("--dataset", "DATASET", &Collect::dataset, "Which data to collect and publish");
        dataset.long_paragraphs = {
            "`all` (default) \u2014 assets + alerts; `assets` \u2014 components only; `alerts` \u2014 alert engine "
            "only."};
        dataset.shown_default = "all";
        OptionDef email = hidden(with_env(value("--developer-email", "DEVELOPER_EMAIL", &Collect::developer_email,
                                                "Override the developer email used in the EBOM context"),
                                          kDeveloperEmailEnv, false));
        email.long_paragraphs = {
            "Hidden from `--help`; intended as a seam for callers that already know the user's identity (e.g. the "
            "VS Code extension forwarding the OAuth-derived email).  When set and non-empty, takes precedence over "
            "the git-config-derived identity and drives `developer_id` even when the persistence layer holds a "
            "prior record for a different identity."};
        OptionDef name = hidden(with_env(value("--developer-name", "DEVELOPER_NAME", &Collect::developer_name,
                                               "Override the developer human-readable name used in the EBOM context"),
                                         kDeveloperNameEnv, false));
        name.long_paragraphs = {
            "Hidden from `--help`; intended as a seam for callers that already know the user's identity (e.g. the "
            "VS Code extension forwarding the OAuth-derived name claim).  When set and non-empty, replaces the "
            "git-config-derived `developer_name`.  Has no effect on `developer_id` on its own \u2014 pair with "
            "`--developer-email` to anchor identity."};
        OptionDef probe = value("--probe", "PROBE", &Collect::probe, "Run only the named probes (comma-separated)");
        // Lets the option occur more than once: `--probe node --probe python` and `--probe
        // node,python` both arrive as the list node, python.
        probe.repeatable = true;
        probe.long_paragraphs = {
            "Each value must be the stable name of a registered probe \u2014 see the error message for the full "
            "valid list. When set, `--dataset` is ignored: the published payload is derived from which probes ran.",
            "Example: `--probe node,python` runs only the Node.js and Python probes."};
        d.push_back(SubcommandDef{
            "collect",
            "Collect installed components and optionally submit to the Nimbrel Labs API",
            {"By default both assets (software components) and alerts are collected and published together.  Use "
             "`--dataset` to run only one pipeline so the VS Code extension can call them independently."},
            {
                with_env(value("--api-key", "API_KEY", &Collect::api_key,
                               "Nimbrel Labs API key.  May also be set via the `NIMBREL_API_KEY` environment "
                               "variable"),
                         kApiKeyEnv),
                endpoint,
                flag("--dry-run", &Collect::dry_run, "Print to stdout even when an API key is present"),
                dataset,
                value("--tessit-path", "TESSIT_PATH", &Collect::tessit_path,
                      "Path to the `tessit` executable.  When omitted, `tessit` is located via `PATH`"),
                email,
                name,
                flag("--no-cache", &Collect::no_cache, "Skip the on-disk scan cache and always perform a full rescan",
                     {"By default, each scanned directory is cached by path and modification time so that "
                      "unchanged directories can be skipped on subsequent runs.  Pass this flag to disable that "
                      "behavior and force a fresh scan every time."}),
                probe,
            },
            Collect{}});

        d.push_back(SubcommandDef{
            "policy-sync",
            "Fetch the `Corvane` policy from the backend and store it on disk",
            {"Queries the endpoint-policy API and writes the policy to `corvane_policy.json` in the install dir's "
             "shared state location (`state/shared/` when privileged, install root otherwise), creating the "
             "directory if needed. A failed fetch is logged and the sync still completes successfully."},
            {
                with_env(value("--api-key", "API_KEY", &PolicySync::api_key,
                               "Nimbrel Labs API key. May also be supplied via the `NIMBREL_API_KEY` environment "
                               "variable"),
                         kApiKeyEnv),
                value("--api-url", "API_URL", &PolicySync::api_url,
                      std::string("Nimbrel Labs API base URL. Defaults to the production API; pass the dev base "
                                  "URL (e.g. <") +
                          NIMBREL_DEV_API_URL + ">) to sync against dev"),
            },
            PolicySync{}});
        return d;
    }();
    return subs;
}

// Gives null for an unknown name, for the empty string and for "help", so a caller that accepts
// "help" has to test for it separately.
const SubcommandDef* find_subcommand(std::string_view name) {
    for (const auto& s : definition()) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

// Searches across the subcommands and returns the first match, because prepare asks before it is
// settled which subcommand applies. Rows that share a name, such as `--api-key` or `--plist-path`,
// must therefore agree on whether they take a value.
const OptionDef* find_option(std::string_view name) {
    for (const auto& s : definition()) {
        for (const auto& o : s.options) {
            if (!o.positional && o.name == name) return &o;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Help and usage texts.

std::string long_text(const std::string& text, const std::vector<std::string>& paragraphs) {
    // With paragraphs to follow, the short text becomes a sentence and gets its full stop here, so
    // the texts in the table must not end in one.
    if (paragraphs.empty()) return text;
    std::string out = text + ".";
    for (const auto& p : paragraphs) out += "\n\n" + p;
    return out;
}

std::string option_label(const OptionDef& o) {
    // Angle brackets mark a required argument, square brackets an optional one. usage_line puts
    // this label into its line as it is, so it carries no indent.
    if (o.positional) return (o.required ? "<" : "[") + o.value_name + (o.required ? ">" : "]");
    // The four spaces take the place of "-h, ", so that "--prefix" lines up under the "--help" of
    // the help entry.
    std::string label = "    " + o.name;
    if (o.kind != Kind::Flag) label += " <" + o.value_name + ">";
    return label;
}

// The annotations after an option's help: default, environment variable and
// (for `--dataset`) the possible values. The variable's value is never shown.
std::vector<std::string> option_notes(const OptionDef& o) {
    std::vector<std::string> notes;
    if (o.kind == Kind::DatasetWord) {
        // The words are padded to the longest one. "assets" sets the width to 6, so "all" is
        // followed by 6 - 3 + 1 = 4 spaces after its colon and "assets" by 1, and the descriptions
        // start in one column.
        std::size_t width = 0;
        for (const auto& v : kDatasetValues) width = std::max(width, dataset_word(v.value).size());
        notes.emplace_back("Possible values:");
        for (const auto& v : kDatasetValues) {
            std::string word(dataset_word(v.value));
            notes.push_back("- " + word + ":" + std::string(width - word.size() + 1, ' ') + v.help);
        }
    }
    // Default and variable share one note that begins with "[". render_entries recognises such a
    // note by that character and places it differently from the value lines.
    std::string tail;
    if (!o.shown_default.empty()) tail += "[default: " + o.shown_default + "]";
    if (!o.env.empty() && o.show_env) tail += std::string(tail.empty() ? "" : " ") + "[env: " + o.env + "]";
    if (!tail.empty()) notes.push_back(tail);
    return notes;
}

// Carries both lengths of the text; render_entries picks one according to its `long_help`
// argument.
struct HelpEntry {
    std::string label;
    std::string short_text;
    std::string long_text;
    std::vector<std::string> notes;
};

// Indents line by line and ends the last line with a newline too. With an indent of two spaces,
// "a\n\nb" becomes "  a\n\n  b\n"; an empty text gives one blank line.
void append_indented(std::string& out, const std::string& text, const std::string& indent) {
    std::size_t start = 0;
    while (true) {
        std::size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        // A blank line gets no indent, so the output has no trailing spaces there.
        out += line.empty() ? "" : indent + line;
        out += "\n";
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
}

void render_entries(std::string& out, const std::string& title, const std::vector<HelpEntry>& entries, bool long_help) {
    // A section without entries leaves no title behind, as with "Arguments" for a subcommand that
    // has no positional.
    if (entries.empty()) return;
    out += "\n" + title + ":\n";
    if (long_help) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& e = entries[i];
            out += "  " + e.label + "\n";
            std::string body = e.long_text;
            if (!e.notes.empty()) {
                std::string notes;
                for (const auto& n : e.notes) {
                    // The bracketed note is set off by a blank line, while the lines of the
                    // possible values stay together.
                    if (!notes.empty()) notes += n.rfind("[", 0) == 0 ? "\n\n" : "\n";
                    notes += n;
                }
                body += (body.empty() ? "" : "\n\n") + notes;
            }
            append_indented(out, body, std::string(10, ' '));
            // No blank line after the last entry, because the title of the next section brings its
            // own.
            if (i + 1 < entries.size()) out += "\n";
        }
        return;
    }
    // The short layout has two columns, so the widest label must be known before the first line is
    // written.
    std::size_t width = 0;
    for (const auto& e : entries) width = std::max(width, e.label.size());
    for (const auto& e : entries) {
        std::string text = e.short_text;
        for (const auto& n : e.notes) {
            // A bracketed note continues the line while the text is still a single line, as for
            // `--endpoint`. For `--dataset` the possible values have already added line breaks, so
            // "[default: all]" goes on a line of its own.
            text += (n.rfind("[", 0) == 0 && !text.empty() && text.find('\n') == std::string::npos ? " " : "\n");
            text += n;
        }
        // At least two spaces separate label and text: with a widest label of 20, a label of 12
        // gets 20 - 12 + 2 = 10.
        std::string pad(width - e.label.size() + 2, ' ');
        std::string first_line = text.substr(0, text.find('\n'));
        out += "  " + e.label + pad + first_line + "\n";
        if (text.find('\n') != std::string::npos) {
            // Two leading spaces, the label column and the gap of two make width + 4, so further
            // lines start right below the first line's text.
            append_indented(out, text.substr(text.find('\n') + 1), std::string(width + 4, ' '));
        }
    }
}

// The two texts point at each other because `-h` prints the short help and `--help` the long one,
// a distinction made by the handlers in parse_impl.
HelpEntry help_flag_entry() {
    return {"-h, --help", "Print help (see more with '--help')", "Print help (see a summary with '-h')", {}};
}

// `help_subcommand` is tested first since "help" has no SubcommandDef and its caller may pass a
// null `sub`; null without that flag means the top level.
std::string usage_line(const std::string& program, const SubcommandDef* sub, bool help_subcommand) {
    if (help_subcommand) return "Usage: " + program + " " + kHelpSubcommand + " [COMMAND]\n";
    if (sub == nullptr) return "Usage: " + program + " <COMMAND>\n";
    std::string line = "Usage: " + program + " " + sub->name + " [OPTIONS]";
    for (const auto& o : sub->options) {
        // Named options are covered by "[OPTIONS]"; positionals are spelled out, as in
        // "set-interval [OPTIONS] <INTERVAL>".
        if (o.positional) line += " " + option_label(o);
    }
    return line + "\n";
}

std::string top_level_help(const std::string& program, bool long_help) {
    std::string out = std::string(kAbout) + "\n\n" + usage_line(program, nullptr, false);
    std::vector<HelpEntry> commands;
    for (const auto& s : definition()) commands.push_back({s.name, s.about, s.about, {}});
    // Added by hand because "help" is not in definition().
    commands.push_back({kHelpSubcommand, kHelpSubcommandAbout, kHelpSubcommandAbout, {}});
    // The command list keeps the two-column layout even in the long help; `long_help` affects just
    // the options below.
    render_entries(out, "Commands", commands, false);
    std::vector<HelpEntry> options{help_flag_entry(), {"-V, --version", "Print version", "Print version", {}}};
    render_entries(out, "Options", options, long_help);
    return out;
}

// Written separately from subcommand_help, which needs a SubcommandDef, and "help" has none.
std::string help_subcommand_help(const std::string& program, bool long_help) {
    std::string out = std::string(kHelpSubcommandAbout) + "\n\n" + usage_line(program, nullptr, true);
    render_entries(out, "Arguments",
                   {{"[COMMAND]", "Print help for the subcommand", "Print help for the subcommand", {}}}, long_help);
    render_entries(out, "Options", {help_flag_entry()}, long_help);
    return out;
}

std::string subcommand_help(const std::string& program, const SubcommandDef& sub, bool long_help) {
    std::string out =
        (long_help ? long_text(sub.about, sub.long_paragraphs) : sub.about) + "\n\n" + usage_line(program, &sub, false);
    std::vector<HelpEntry> arguments;
    std::vector<HelpEntry> options;
    for (const auto& o : sub.options) {
        // Skipping the row here removes its label, help, paragraphs and notes at once, while the
        // option goes on being accepted.
        if (o.hidden) continue;
        HelpEntry e{option_label(o), o.help, long_text(o.help, o.long_paragraphs), option_notes(o)};
        (o.positional ? arguments : options).push_back(std::move(e));
    }
    // Added after the table's rows, so it closes the list and the "Options" section is not empty
    // even for a subcommand without named options.
    options.push_back(help_flag_entry());
    render_entries(out, "Arguments", arguments, long_help);
    render_entries(out, "Options", options, long_help);
    return out;
}

// ---------------------------------------------------------------------------
// Parsing.

// A usage error found by this file's own checks, returned up to the parse,
// which turns it into the usage text and exit status 2.
struct UsageError {
    std::string message;
};

// Arguments are raw bytes and may be invalid UTF-8; this makes them fit for output.
std::string shown(std::string_view bytes) { return utils::utf8_lossy(bytes); }

// Uses the last component of the program path, so "/usr/local/bin/tool" shows as "tool". No
// arguments, an empty first one, or a path ending in a slash falls back to kCommandName.
std::string program_name(const std::vector<std::string>& args) {
    if (args.empty() || args.front().empty()) return kCommandName;
    std::string name = std::filesystem::path(args.front()).filename().string();
    return name.empty() ? std::string(kCommandName) : shown(name);
}

// The one place where a fault becomes output. `sub` and `help_subcommand` choose the usage line as
// in usage_line.
ExitRequest usage_error(const std::string& program, const SubcommandDef* sub, bool help_subcommand,
                        const std::string& message) {
    ExitRequest r;
    r.code = 2;
    // The whole message passes through shown(), so callers may build it from raw argument text
    // without converting it first.
    r.stderr_text = "error: " + shown(message) + "\n\n" + usage_line(program, sub, help_subcommand) +
                    "\nFor more information, try '--help'.\n";
    return r;
}

// An argument as an error message may show it: an option given with a value
// ("--name=value") only by its name, since the value may be the API key
// given where it does not belong.
std::string shown_argument(const std::string& arg) {
    // "--api-key=abc" is shown as "--api-key". Without "=" find gives npos and the argument stays
    // whole, as does a single "-".
    if (arg.size() > 1 && arg[0] == '-') return arg.substr(0, arg.find('='));
    return arg;
}

std::string unexpected_argument(const std::string& arg) {
    return "unexpected argument '" + shown_argument(arg) + "' found";
}

// For use inside a sentence, so unlike option_label it has no indent: "--prefix <PREFIX>",
// "--daemon", or "<INTERVAL>" for a required positional.
std::string display_name(const OptionDef& o) {
    if (o.positional) return option_label(o);
    return o.kind == Kind::Flag ? o.name : o.name + " <" + o.value_name + ">";
}

// Unsigned decimal, 0 to 2^64-1: digits only, after at most one leading "+";
// leading zeros are decimal ("0600" is 600). No "-", no white space.
Result<std::uint64_t, UsageError> parse_u64(const OptionDef& o, const std::string& text) {
    auto fail = [&](const char* why) {
        return UsageError{"invalid value '" + text + "' for '" + display_name(o) + "': " + why};
    };
    if (text.empty()) return fail("cannot parse integer from empty string");
    // Checked ahead of the digits so that "-5" gets a message about the sign and not the general
    // one about an invalid digit.
    if (text[0] == '-') return fail("a sign is not allowed; expected an unsigned decimal integer");
    std::string_view digits = text;
    // One "+" is removed and no more: "+" alone is then empty and refused below, and in "++5" the
    // second "+" fails the digit check.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return fail("invalid digit found in string");
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. For
        // 18446744073709551615 the last step has v = 1844674407370955161 and d = 5, and the limit
        // (max - 5) / 10 equals v, so it passes; with a final 6 the limit is one less than v and
        // the number is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
            return fail("number too large to fit in target type");
        }
        v = v * 10 + d;
    }
    return v;
}

Result<Dataset, UsageError> parse_dataset(const OptionDef& o, const std::string& text) {
    for (const auto& v : kDatasetValues) {
        // An exact comparison: "All" or " all" does not match.
        if (text == dataset_word(v.value)) return v.value;
    }
    // The list in this message is fixed text, so a new row in kDatasetValues has to be added here
    // as well.
    return UsageError{"invalid value '" + text + "' for '" + display_name(o) +
                      "'\n  [possible values: all, assets, alerts]"};
}

// None means the text is valid. The message names the option and leaves the value out, so an API
// key is not repeated on the terminal.
std::optional<UsageError> utf8_fault(const OptionDef& o, const std::string& text) {
    if (utils::is_valid_utf8(text)) return std::nullopt;
    return UsageError{"invalid UTF-8 was detected in the value of '" + display_name(o) + "'"};
}

// Every occurrence, each split at every "," (empty texts between commas kept).
Result<OptionValue, UsageError> split_list(const OptionDef& o, const std::vector<std::string>& given) {
    std::vector<std::string> out;
    for (const auto& raw : given) {
        // Checked before splitting, so the pieces need no check of their own; a comma is one byte
        // in UTF-8 and a cut there cannot divide a character.
        if (auto fault = utf8_fault(o, raw)) return *fault;
        std::size_t start = 0;
        while (true) {
            std::size_t comma = raw.find(',', start);
            // "node,,python" gives "node", "" and "python", and an empty argument gives one empty
            // text, so whoever reads the list must expect empty names.
            out.push_back(raw.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return OptionValue{std::move(out)};
}

// A text value from the command line or, failing that, from the option's
// environment variable.
Result<std::optional<OptionValue>, UsageError> text_value(const OptionDef& o, const std::optional<std::string>& raw,
                                                          const EnvLookup& getenv) {
    // A value from the command line wins even when it is empty; the environment is not consulted
    // then, and bad UTF-8 is an error, not a reason to fall back.
    if (raw) {
        if (auto fault = utf8_fault(o, *raw)) return *fault;
        return std::optional<OptionValue>(*raw);
    }
    // `getenv` may be an empty function, which would throw when called; without one there is
    // simply no fallback.
    if (!o.env.empty() && getenv) {
        // An empty text returned by the lookup counts as a value and is stored like a longer one.
        if (auto env = getenv(o.env)) {
            if (!utils::is_valid_utf8(*env)) {
                return UsageError{"invalid UTF-8 was detected in the environment variable " + o.env +
                                  " (the fallback of '" + display_name(o) + "')"};
            }
            return std::optional<OptionValue>(std::move(*env));
        }
    }
    // A successful result that holds no value, which convert tells apart from an error and answers
    // by keeping the default.
    return std::optional<OptionValue>();
}

// The converted value of one option of the parsed subcommand; none when
// neither the command line nor an environment fallback gives one.
Result<std::optional<OptionValue>, UsageError> option_value(const OptionDef& o, CLI::App& app,
                                                            const EnvLookup& getenv) {
    CLI::Option* opt = app.get_option_no_throw(o.name);
    const bool given = opt != nullptr && opt->count() > 0;
    // An absent flag gives none and not false, so the field keeps the default from the table.
    if (o.kind == Kind::Flag) return given ? std::optional<OptionValue>(true) : std::nullopt;
    if (o.kind == Kind::TextList) {
        if (!given) return std::optional<OptionValue>();
        // Takes the results of the whole option, while the kinds below look at the first one;
        // parse_impl has already refused a repetition for options not marked repeatable.
        auto list = split_list(o, opt->results());
        if (!list) return list.error();
        return std::optional<OptionValue>(std::move(list.value()));
    }
    std::optional<std::string> raw;
    if (given && !opt->results().empty()) raw = opt->results().front();
    // Must come before the return for an absent value, because a text option may still get its
    // value from the environment.
    if (o.kind == Kind::Text) return text_value(o, raw, getenv);
    if (!raw) return std::optional<OptionValue>();
    switch (o.kind) {
        // Paths are taken byte for byte without the UTF-8 check, since a file name on Unix need
        // not be valid UTF-8.
        case Kind::Path: return std::optional<OptionValue>(std::filesystem::path(*raw));
        case Kind::U64: {
            auto n = parse_u64(o, *raw);
            if (!n) return n.error();
            return std::optional<OptionValue>(*n);
        }
        case Kind::DatasetWord: {
            auto d = parse_dataset(o, *raw);
            if (!d) return d.error();
            return std::optional<OptionValue>(*d);
        }
        // Flag, TextList and Text have returned above, so this case only completes the switch.
        default: return std::optional<OptionValue>();
    }
}

// The subcommand's struct: its defaults, then every option's value stored
// into the field that the option's row names, in the order of the rows.
Result<Command, UsageError> convert(const SubcommandDef& def, CLI::App& app, const EnvLookup& getenv) {
    // Works on a copy, so the defaults in the shared table stay as they are for another parse.
    Command command = def.defaults;
    for (const auto& o : def.options) {
        auto value = option_value(o, app, getenv);
        if (!value) return value.error();
        // Three outcomes meet here: an error has returned, a value is stored, and an absent value
        // leaves the default unless the row is required.
        if (*value) {
            o.store(command, std::move(**value));
        } else if (o.required) {
            return UsageError{"the following required arguments were not provided:\n  " + option_label(o)};
        }
    }
    return command;
}

// Makes a new app for each parse, since CLI11 keeps the parsed results inside the app object.
std::unique_ptr<CLI::App> build_app(const std::string& program) {
    auto app = std::make_unique<CLI::App>(kAbout, program);
    // CLI11's two help flags serve to tell the short help from the long one: `-h` throws
    // CallForHelp and `--help` throws CallForAllHelp. Both must be set before the subcommands are
    // added, because a CLI11 subcommand copies them from its parent when it is created.
    app->set_help_flag("-h", "Print help");
    app->set_help_all_flag("--help", "Print help");
    app->set_version_flag("-V,--version", std::string(kCommandName) + " " + NIMBREL_VERSION);
    // Exactly one subcommand is required; when none is found CLI11 throws RequiredError, which
    // parse_impl words anew.
    app->require_subcommand(1);
    for (const auto& s : definition()) {
        CLI::App* sub = app->add_subcommand(s.name, s.about);
        for (const auto& o : s.options) {
            // No variable is bound, so CLI11 keeps the raw texts, and option_value fetches and
            // converts them later.
            CLI::Option* opt = o.kind == Kind::Flag ? sub->add_flag(o.name, o.help) : sub->add_option(o.name, o.help);
            // Repetition is checked after parsing, with a message of our own.
            opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        }
    }
    // Registered as an ordinary subcommand so that `help collect` parses; parse_impl handles it
    // before it looks for a SubcommandDef.
    CLI::App* help = app->add_subcommand(kHelpSubcommand, kHelpSubcommandAbout);
    help->add_option("COMMAND", "Print help for the subcommand");
    return app;
}

// Splits "--name=" into "--name" and an empty argument (CLI11 would take the
// next argument as the value instead), refuses a value joined to a flag and
// an option where a value is expected (CLI11 would take "--dry-run" as the
// key in `--api-key --dry-run`), and finds the subcommand the arguments name.
// Option values and everything after "--" are passed on unchanged.
struct Prepared {
    std::vector<std::string> args;  // without the program path
    std::string subcommand;         // the first argument that is not an option
};

// Walks the arguments once with two pieces of state: `value_next`, set between an option and its
// separate value, and `rest`, set after "--". The checks depend on their order, since a pending
// value has to be dealt with before an argument can be read as an option or a subcommand.
Result<Prepared, UsageError> prepare(const std::vector<std::string>& args) {
    Prepared p;
    const OptionDef* value_next = nullptr;  // the option whose value comes next
    bool rest = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone "-" and a dash followed by a digit pass as values, so "-5" reaches the option's
        // own conversion. "--" in this position is refused like another option.
        if (value_next != nullptr && a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9')) {
            return UsageError{"a value is required for '" + display_name(*value_next) + "' but none was supplied"};
        }
        // A pending value is not looked at as a possible subcommand: in `--prefix collect` the
        // word "collect" is the directory.
        if (rest || value_next != nullptr) {
            value_next = nullptr;
            p.args.push_back(a);
            // After "--" even a word with a leading dash can be taken as the subcommand, provided
            // none was found before.
            if (p.subcommand.empty() && rest) p.subcommand = a;
            continue;
        }
        if (a == "--") {
            rest = true;
            p.args.push_back(a);
            continue;
        }
        if (a.rfind("--", 0) == 0) {
            std::size_t eq = a.find('=');
            std::string name = a.substr(0, eq);
            // An unknown name gives null and the argument is passed on as it is, so CLI11 reports
            // it as an extra.
            const OptionDef* o = find_option(name);
            if (o != nullptr && o->kind == Kind::Flag && eq != std::string::npos) {
                return UsageError{"unexpected value for '" + name + "' found; no more were expected"};
            }
            if (o != nullptr && o->kind != Kind::Flag) {
                if (eq == std::string::npos) {
                    // For "--prefix dir" the next round of the loop takes "dir" as the value.
                    // "--prefix=dir" sets nothing here and is passed on whole for CLI11 to split.
                    value_next = o;
                } else if (eq + 1 == a.size()) {
                    // "--prefix=" becomes "--prefix" and "", which keeps the empty value with its
                    // option. The `continue` skips the push below, which would add the original
                    // argument as well.
                    p.args.push_back(name);
                    p.args.emplace_back();
                    continue;
                }
            }
            p.args.push_back(a);
            continue;
        }
        // Short options such as "-h" are passed over, while a single "-" counts as a word.
        if (p.subcommand.empty() && !(a.size() > 1 && a[0] == '-')) p.subcommand = a;
        p.args.push_back(a);
    }
    // The arguments ended while an option was still waiting, as in `collect --api-key`.
    if (value_next != nullptr) {
        return UsageError{"a value is required for '" + display_name(*value_next) + "' but none was supplied"};
    }
    return p;
}

// The subcommand selected by CLI11 (after a successful or failed parse).
std::string selected(const CLI::App& app) {
    // CLI11 lists the subcommands it has met so far, so this also works inside the exception
    // handlers; an empty name means it had met none.
    auto subs = app.get_subcommands();
    return subs.empty() ? std::string() : subs.front()->get_name();
}

ExitRequest help_request(const std::string& program, const std::string& sub, bool long_help) {
    ExitRequest r;
    r.code = 0;
    // "help" is tested by name first. An empty or unknown name ends in the top-level help, which
    // the bare `help` command relies on.
    if (sub == kHelpSubcommand) {
        r.stdout_text = help_subcommand_help(program, long_help);
    } else if (const SubcommandDef* def = find_subcommand(sub)) {
        r.stdout_text = subcommand_help(program, *def, long_help);
    } else {
        r.stdout_text = top_level_help(program, long_help);
    }
    return r;
}

ParseOutcome parse_impl(const std::vector<std::string>& args, const EnvLookup& getenv) {
    const std::string program = program_name(args);
    // Without arguments the short help goes to standard error with status 2, so a script can tell
    // this from a requested help, which has status 0.
    if (args.size() <= 1) {
        ExitRequest r;
        r.code = 2;
        r.stderr_text = top_level_help(program, false);
        return r;
    }

    auto prepare_result = prepare(args);
    if (!prepare_result) {
        // Name the subcommand in the usage line when one was given before the fault.
        std::string sub;
        // A failed prepare returns no subcommand, so the first word without a dash is taken. It
        // may be an option's value instead; find_subcommand then usually gives null and the
        // general usage line is shown.
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (!args[i].empty() && args[i][0] != '-') {
                sub = args[i];
                break;
            }
        }
        return usage_error(program, find_subcommand(sub), sub == kHelpSubcommand, prepare_result.error().message);
    }
    const Prepared& prepared = prepare_result.value();
    const SubcommandDef* named = find_subcommand(prepared.subcommand);
    const bool named_help = prepared.subcommand == kHelpSubcommand;
    // Checked before CLI11 runs, so the message can name the word, and `unknown --help` is an
    // error instead of printing the top-level help.
    if (!prepared.subcommand.empty() && named == nullptr && !named_help) {
        return usage_error(program, nullptr, false, "unrecognized subcommand '" + prepared.subcommand + "'");
    }

    auto app = build_app(program);
    // CLI11's parse for a vector takes the arguments from the back, so they must be given in
    // reverse order; it also changes the vector, hence this copy.
    std::vector<std::string> reversed(prepared.args.rbegin(), prepared.args.rend());
    try {
        // The handlers below run from specific to general: help, version, extras and required
        // errors derive from CLI::ParseError, so its handler has to stay last.
        app->parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return help_request(program, selected(*app), false);
    } catch (const CLI::CallForAllHelp&) {
        return help_request(program, selected(*app), true);
    } catch (const CLI::CallForVersion&) {
        ExitRequest r;
        r.code = 0;
        r.stdout_text = std::string(kCommandName) + " " + NIMBREL_VERSION + "\n";
        return r;
    } catch (const CLI::ExtrasError& e) {
        std::string sub = selected(*app);
        // The argument `true` includes what the subcommands left over, where most unexpected
        // arguments end up.
        auto extras = app->remaining(true);
        // The first extra is worded through unexpected_argument, which hides a joined value;
        // CLI11's own text is used when there is no extra to show.
        std::string message = extras.empty() ? std::string(e.what()) : unexpected_argument(extras.front());
        return usage_error(program, find_subcommand(sub), sub == kHelpSubcommand, message);
    } catch (const CLI::RequiredError& e) {
        std::string sub = selected(*app);
        // With no subcommand met, a leftover argument explains more than the absent subcommand
        // does, so a lone unknown option is reported as unexpected.
        if (sub.empty()) {
            auto extras = app->remaining(true);
            std::string message =
                extras.empty() ? std::string("a subcommand is required") : unexpected_argument(extras.front());
            return usage_error(program, nullptr, false, message);
        }
        return usage_error(program, find_subcommand(sub), sub == kHelpSubcommand, e.what());
    } catch (const CLI::ParseError& e) {
        std::string sub = selected(*app);
        return usage_error(program, find_subcommand(sub), sub == kHelpSubcommand, e.what());
    }

    auto parsed_subs = app->get_subcommands();
    if (parsed_subs.empty()) return usage_error(program, nullptr, false, "a subcommand is required");
    CLI::App* parsed = parsed_subs.front();
    const std::string sub = parsed->get_name();

    if (sub == kHelpSubcommand) {
        CLI::Option* target = parsed->get_option_no_throw("COMMAND");
        // A bare `help` prints the long top-level help, as `--help` does.
        if (target == nullptr || target->count() == 0) return help_request(program, "", true);
        const std::string& name = target->results().front();
        // `help help` is valid although "help" has no SubcommandDef, hence the separate
        // comparison.
        if (name != kHelpSubcommand && find_subcommand(name) == nullptr) {
            return usage_error(program, nullptr, true, "unrecognized subcommand '" + name + "'");
        }
        return help_request(program, name, true);
    }

    const SubcommandDef* def = find_subcommand(sub);
    if (def == nullptr) return usage_error(program, nullptr, false, "unrecognized subcommand '" + sub + "'");
    for (const auto& o : def->options) {
        CLI::Option* opt = parsed->get_option_no_throw(o.name);
        // The TakeAll policy set in build_app keeps each occurrence, which is what makes the count
        // usable here; flags are checked too, so `--dry-run --dry-run` is refused.
        if (opt != nullptr && !o.repeatable && opt->count() > 1) {
            return usage_error(program, def, false,
                               "the argument '" + display_name(o) + "' cannot be used multiple times");
        }
    }
    // Runs after the repetition check, because option_value reads just the first result of a
    // single-valued option.
    auto command = convert(*def, *parsed, getenv);
    if (!command) return usage_error(program, def, false, command.error().message);
    return std::move(command).value();
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args, const EnvLookup& getenv) {
    const std::string program = program_name(args);
    try {
        return parse_impl(args, getenv);
    } catch (const std::exception& e) {
        // Covers exceptions that parse_impl does not turn into an outcome itself, for example from
        // the standard library; they end as a usage error with status 2 instead of leaving this
        // function.
        return usage_error(program, nullptr, false, e.what());
    } catch (...) {
        return usage_error(program, nullptr, false, "the command line could not be parsed");
    }
}

}  // namespace nimbrel_endpoint_cli
