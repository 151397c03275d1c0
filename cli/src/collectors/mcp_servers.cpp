// MCP server configurations: the event readers of both file kinds, the
// redaction of arguments, the components and the collector.
#include "collectors/mcp_servers.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <new>
#include <set>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "log.hpp"
#include "utils/fs.hpp"
#include "utils/home_fs.hpp"
#include "utils/json.hpp"
#include "utils/purl.hpp"
#include "utils/secret_strip.hpp"
#include "utils/url.hpp"
#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::collectors::mcp_servers {

namespace fs = std::filesystem;
using utils::secret_strip::is_secret_param;
using utils::secret_strip::strip_url_secrets;

// ---------------------------------------------------------------------------
// Reading from the parser's events

namespace {

using sax_json = nlohmann::json;

// Adds or replaces (a repeated name keeps its first place) one entry.
class MapBuilder {
public:
    // Indexes what the map already holds, so a later put() can replace those entries too. The map
    // is borrowed: it must outlive the builder, stay at its address, and be changed only through
    // put() while the builder is in use, or the stored positions go stale.
    explicit MapBuilder(ServerMap& map) : map_(&map) {
        for (std::size_t i = 0; i < map.size(); ++i) index_[map[i].name] = i;
    }
    void put(ServerEntry entry) {
        // The position is taken as size() before the append, which is where push_back then places
        // the entry. Putting a, b and a again leaves two entries: the second a overwrites slot 0
        // and b stays at 1.
        auto [it, fresh] = index_.try_emplace(entry.name, map_->size());
        if (fresh) map_->push_back(std::move(entry));
        else (*map_)[it->second] = std::move(entry);
    }

private:
    ServerMap* map_;
    std::unordered_map<std::string, std::size_t> index_;
};

// The six members of a server entry.
enum class EntryField { Url, Type, Command, Args, Env, Headers, Count };

// The match is exact and case-sensitive. An unknown key gives none, and on_key() then skips its
// value without harming the entry.
std::optional<EntryField> entry_field(std::string_view key) {
    if (key == "url") return EntryField::Url;
    if (key == "type") return EntryField::Type;
    if (key == "command") return EntryField::Command;
    if (key == "args") return EntryField::Args;
    if (key == "env") return EntryField::Env;
    if (key == "headers") return EntryField::Headers;
    return std::nullopt;
}

// What the next value stands for.
enum class Role {
    Skip,           // passed over (its containers are walked and forgotten)
    Root,           // the file's value
    McpMap,         // "servers" / "mcpServers" of an "mcp.json" file
    ClaudeTopMap,   // top-level "mcpServers" of a claude-shaped file
    Projects,       // "projects" of a claude-shaped file
    Project,        // one member of "projects"
    ProjectMap,     // a project's "mcpServers"
    Entry,          // one server entry
    Field,          // a text member of an entry (url, type, command)
    Args,           // the "args" member
    Arg,            // one element of "args"
    Names,          // "env" or "headers"
    NameValue,      // one value inside "env" or "headers"
};

// The modes differ in strictness. With McpJson, a root or server map of the wrong kind fails the
// whole file; with Claude, such a value merely contributes no servers. A bad single entry is
// handled alike in both.
enum class Mode { McpJson, Claude };

// Containers being read, one frame each.
struct Frame {
    // Skip is also the resting state: a container with this role gives its children Skip as well,
    // so a whole ignored subtree needs no further handling.
    Role role = Role::Skip;  // the role of the container itself
    // Objects: the role of the value of the current key.
    Role member_role = Role::Skip;
    // The parser reports a key before its value, so the key is kept here until the value arrives.
    // It then becomes the server's name, the project's key or the env or header name.
    std::string key;
    // McpRoot / ClaudeRoot: which keys were seen (duplicates).
    bool saw_servers = false;
    bool saw_mcp_servers = false;
    // Server maps: where entries go.
    ServerMap* map = nullptr;
    // Set only on frames of the three server map roles. Entries are stored through the builder of
    // their parent frame.
    std::optional<MapBuilder> builder;
    // Entries: what is decoded so far, whether it failed, which fields came.
    ServerEntry entry;
    // Once set, the rest of the entry is still parsed but ignored, and close() stores the entry
    // under its name with every field absent.
    bool invalid = false;
    // Marked when the key arrives, so a field first given as null and then again still counts as
    // given twice.
    bool seen[static_cast<int>(EntryField::Count)] = {};
    // Which field the current value belongs to. scalar() reads it to pick the text slot, and
    // close() reads it to tell env from headers, which share one role.
    EntryField field = EntryField::Url;
    // Names: the names kept, and the set for repeats.
    std::vector<std::string> names;
    // The vector keeps the names in order of first appearance; the set only answers whether a name
    // was there before.
    std::set<std::string> name_set;
    // Args: the elements.
    std::vector<std::string> items;
};

// A state machine driven by nlohmann's SAX callbacks, with one frame per open container. on_key()
// decides the role of the coming value, scalar() or open() acts on it, and close() hands a
// finished container's data to the frame or map it belongs to. Two levels of failure exist: fail()
// gives up the file, while spoil_entry() empties a single server entry and lets parsing go on. The
// results are meant to be taken after read_events() returns true, since a failed run can leave
// them half filled.
class EventReader {
public:
    explicit EventReader(Mode mode) : mode_(mode) {}

    bool failed() const { return failed_; }
    bool done() const { return done_; }
    McpConfigFile& mcp() { return mcp_; }
    ClaudeShape& claude() { return claude_; }
    std::map<std::string, ServerMap>& projects() { return projects_; }

    // SAX interface.
    bool null() { return scalar(Scalar::Null, nullptr); }
    bool boolean(bool) { return scalar(Scalar::Other, nullptr); }
    bool number_integer(sax_json::number_integer_t) { return scalar(Scalar::Other, nullptr); }
    bool number_unsigned(sax_json::number_unsigned_t) { return scalar(Scalar::Other, nullptr); }
    bool number_float(sax_json::number_float_t, const std::string&) { return scalar(Scalar::Other, nullptr); }
    bool string(std::string& s) { return scalar(Scalar::Text, &s); }
    // JSON text produces no binary values; the SAX interface still asks for the callback.
    bool binary(sax_json::binary_t&) { return fail(); }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool key(std::string& k) { return on_key(k); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Returning false makes sax_parse return false as well, so a syntax error ends as an ordinary
    // failed read.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return fail(); }

private:
    enum class Scalar { Null, Text, Other };

    // The returned false is what stops the parser, so callers must pass it on as their own result.
    bool fail() {
        failed_ = true;
        return false;
    }

    // The role of the value about to start.
    Role next_role() const {
        // The three cases are the file's own value, an element of "args", which has no key to set
        // a role, and a member whose role on_key() has just set.
        if (stack_.empty()) return Role::Root;
        const Frame& f = stack_.back();
        if (f.role == Role::Args) return Role::Arg;
        return f.member_role;  // arrays other than args have member_role Skip
    }

    Frame* entry_frame() {
        // Searches from the innermost frame outwards, because values inside "args", "env" or
        // "headers" have their own frame above the entry's. The pointer goes stale once stack_ is
        // pushed or popped, so use it at once.
        for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
            if (it->role == Role::Entry) return &*it;
        }
        return nullptr;
    }

    // The entry the current value belongs to has failed.
    void spoil_entry() {
        if (Frame* e = entry_frame()) e->invalid = true;
    }

    bool entry_spoiled() {
        Frame* e = entry_frame();
        return e != nullptr && e->invalid;
    }

    ServerMap* project_map(const std::string& project) {
        // Creates the project's map, or empties an existing one. std::map does not move its
        // elements on insertion, so the pointer held by the frame and its builder stays valid
        // until the project is erased.
        ServerMap& m = projects_[project];
        m.clear();
        return &m;
    }

    bool scalar(Scalar kind, std::string* text) {
        const Role role = next_role();
        switch (role) {
            case Role::Skip: return true;
            case Role::Root:
                done_ = true;
                // An "mcp.json" file must be an object; any other value of a
                // claude-shaped file has no servers.
                return mode_ == Mode::McpJson ? fail() : true;
            case Role::McpMap:
                if (kind == Scalar::Null) return true;  // counts as absent
                // A scalar that is not null where the server map belongs refuses the whole file,
                // including servers already read from the other key.
                return fail();
            case Role::ClaudeTopMap:
                // Also undoes an earlier "mcpServers" object: in this mode a repeated key is
                // accepted and its last value counts.
                claude_.top = ClaudeShape::Top::NotAMap;
                claude_.top_servers.clear();
                return true;
            case Role::Projects:
                // Here too the last value wins, so a later scalar "projects" drops what an earlier
                // one gave.
                projects_.clear();
                return true;
            // The frame on top is the "projects" object, so its key is the project. Erasing does
            // nothing unless the same project came earlier with servers.
            case Role::Project: projects_.erase(stack_.back().key); return true;
            case Role::ProjectMap: projects_.erase(project_key_); return true;
            // For example, "x": 5 in a server map still reports a server named x, whose type then
            // defaults to "stdio".
            case Role::Entry: {
                // Not an object: an entry with every field absent.
                stack_.back().builder->put(ServerEntry{stack_.back().key, {}});
                return true;
            }
            case Role::Field: {
                if (entry_spoiled()) return true;
                Frame& e = *entry_frame();
                // Null leaves the field absent and the entry valid.
                if (kind == Scalar::Null) return true;
                if (kind != Scalar::Text) {
                    e.invalid = true;
                    return true;
                }
                // on_key() hands out this role for url, type and command only, so what is neither
                // Url nor Type must be Command. A new text field needs its own case here.
                std::optional<std::string>* slot = e.field == EntryField::Url       ? &e.entry.config.url
                                                   : e.field == EntryField::Type    ? &e.entry.config.type
                                                                                    : &e.entry.config.command;
                *slot = std::move(*text);
                return true;
            }
            case Role::Args:
            case Role::Names:
                // Null means the member is absent; a number, boolean or text in place of the
                // container spoils the entry.
                if (kind != Scalar::Null) spoil_entry();
                return true;
            case Role::Arg:
                if (entry_spoiled()) return true;
                // One bad element costs the entry all its fields: "args": ["-y", 3] leaves the
                // server with its name alone, not with a shortened argument list.
                if (kind != Scalar::Text) {
                    spoil_entry();
                    return true;
                }
                stack_.back().items.push_back(std::move(*text));
                return true;
            case Role::NameValue: {
                if (entry_spoiled()) return true;
                // The value is checked to be text and then dropped; only its name is stored below.
                // Values of env variables and headers therefore do not reach the configuration or
                // the components built from it.
                if (kind != Scalar::Text) {
                    spoil_entry();
                    return true;
                }
                Frame& f = stack_.back();
                if (f.name_set.insert(f.key).second) f.names.push_back(f.key);
                return true;
            }
        }
        return true;
    }

    bool open(bool object) {
        // Skipped containers get a frame too, so the stack size is the true nesting depth.
        // Reaching the limit fails the file in both modes, even inside a member that would be
        // ignored.
        if (stack_.size() >= static_cast<std::size_t>(utils::json::kMaxDepth)) return fail();
        const Role role = next_role();
        Frame f;
        // The default for each branch that sets no other role. The frame is pushed even then,
        // because close() pops one for each container end.
        f.role = Role::Skip;
        switch (role) {
            case Role::Skip: break;
            case Role::Root:
                if (object) f.role = Role::Root;
                else if (mode_ == Mode::McpJson) return fail();
                break;
            case Role::McpMap:
                if (!object) return fail();
                f.role = Role::McpMap;
                // Puts an empty map in the member on_key() has just selected, so "servers": {}
                // counts as present with no servers, unlike null, which leaves it absent.
                f.map = &pending_map_->emplace();
                f.builder.emplace(*f.map);
                break;
            case Role::ClaudeTopMap:
                // Cleared before the kind is known, so a repeated "mcpServers" replaces the
                // earlier one whether it is an object or an array.
                claude_.top_servers.clear();
                if (object) {
                    claude_.top = ClaudeShape::Top::Map;
                    f.role = Role::ClaudeTopMap;
                    f.map = &claude_.top_servers;
                    f.builder.emplace(*f.map);
                } else {
                    claude_.top = ClaudeShape::Top::NotAMap;
                }
                break;
            case Role::Projects:
                projects_.clear();
                if (object) f.role = Role::Projects;
                break;
            case Role::Project:
                // A repeated project starts afresh: without this, servers from its first
                // appearance would survive when the second has no "mcpServers".
                projects_.erase(stack_.back().key);
                if (object) {
                    f.role = Role::Project;
                    // Kept separately because, one level deeper, the top frame's key is
                    // "mcpServers" and no longer the project's.
                    project_key_ = stack_.back().key;
                }
                break;
            case Role::ProjectMap:
                // An array here leaves the project out of projects_; an object gets a new map,
                // which stays listed even when it holds no servers.
                projects_.erase(project_key_);
                if (object) {
                    f.role = Role::ProjectMap;
                    f.map = project_map(project_key_);
                    f.builder.emplace(*f.map);
                }
                break;
            case Role::Entry:
                if (object) {
                    f.role = Role::Entry;
                    // The new frame is not on the stack yet, so the top is still the server map
                    // and its key is the server's name.
                    f.entry.name = stack_.back().key;
                } else {
                    // Not an object: an entry with every field absent.
                    stack_.back().builder->put(ServerEntry{stack_.back().key, {}});
                }
                break;
            // An object or array where text is expected spoils the entry; its own content is then
            // walked as Skip.
            case Role::Field:
            case Role::Arg:
            case Role::NameValue: spoil_entry(); break;
            case Role::Args:
                if (object) spoil_entry();
                else if (!entry_spoiled()) f.role = Role::Args;
                break;
            case Role::Names:
                if (!object) spoil_entry();
                else if (!entry_spoiled()) f.role = Role::Names;
                break;
        }
        // Pushed last because the switch reads the parent through stack_.back(). Moving the frame
        // does not upset its builder, which points at a map stored outside the stack.
        stack_.push_back(std::move(f));
        return true;
    }

    bool on_key(std::string& k) {
        Frame& f = stack_.back();
        // The key is moved out of the parser's buffer; the tests below must use f.key, as `k` no
        // longer holds the text.
        f.key = std::move(k);
        switch (f.role) {
            case Role::Root:
                f.member_role = Role::Skip;
                if (mode_ == Mode::McpJson) {
                    if (f.key == "servers" || f.key == "mcpServers") {
                        // Each spelling has its own flag: one "servers" and one "mcpServers" may
                        // stand together and are merged later, but two of the same refuse the
                        // file.
                        bool& seen = f.key == "servers" ? f.saw_servers : f.saw_mcp_servers;
                        if (seen) return fail();  // a member given twice
                        seen = true;
                        pending_map_ = f.key == "servers" ? &mcp_.servers : &mcp_.mcp_servers;
                        f.member_role = Role::McpMap;
                    }
                } else if (f.key == "mcpServers") {
                    // No duplicate check in this mode; open() and scalar() discard the earlier
                    // value instead.
                    f.member_role = Role::ClaudeTopMap;
                } else if (f.key == "projects") {
                    f.member_role = Role::Projects;
                }
                return true;
            case Role::McpMap:
            case Role::ClaudeTopMap:
            case Role::ProjectMap: f.member_role = Role::Entry; return true;
            case Role::Projects: f.member_role = Role::Project; return true;
            case Role::Project: f.member_role = f.key == "mcpServers" ? Role::ProjectMap : Role::Skip; return true;
            case Role::Entry: {
                f.member_role = Role::Skip;
                // The entry's fields will be dropped anyway, so its remaining members get the Skip
                // role set above.
                if (f.invalid) return true;
                auto field = entry_field(f.key);
                if (!field) return true;
                bool& seen = f.seen[static_cast<int>(*field)];
                if (seen) {
                    f.invalid = true;  // a member given twice
                    return true;
                }
                seen = true;
                // Must be set before the value arrives, since neither scalar() nor close() sees
                // the key as a field.
                f.field = *field;
                switch (*field) {
                    case EntryField::Args: f.member_role = Role::Args; break;
                    case EntryField::Env:
                    case EntryField::Headers: f.member_role = Role::Names; break;
                    default: f.member_role = Role::Field; break;
                }
                return true;
            }
            case Role::Names: f.member_role = Role::NameValue; return true;
            default: f.member_role = Role::Skip; return true;
        }
    }

    bool close() {
        // The frame is taken off before the switch, so that stack_.back() below is the parent and
        // entry_frame() finds the entry around a closed "args" or "env".
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        switch (f.role) {
            case Role::Root: done_ = true; break;
            case Role::Entry: {
                // The Entry role is given only to members of server maps, so the parent exists and
                // has a builder.
                Frame& map = stack_.back();
                // An invalid entry keeps its name but none of its fields, so the server is still
                // reported. If the name came before in this map, the later entry replaces the
                // earlier one in place, valid or not.
                map.builder->put(f.invalid ? ServerEntry{std::move(f.entry.name), {}} : std::move(f.entry));
                break;
            }
            case Role::Args: {
                Frame* e = entry_frame();
                // Handed over only at the end of the array, so an element that spoils the entry
                // half way leaves no partial list behind.
                if (e != nullptr && !e->invalid) e->entry.config.args = std::move(f.items);
                break;
            }
            case Role::Names: {
                Frame* e = entry_frame();
                if (e != nullptr && !e->invalid) {
                    (e->field == EntryField::Env ? e->entry.config.env : e->entry.config.headers) = std::move(f.names);
                }
                break;
            }
            default: break;
        }
        // Covers a claude-shaped file whose value is an array: its frame has the Skip role, so the
        // Root case above does not apply.
        if (stack_.empty()) done_ = true;
        return true;
    }

    Mode mode_;
    std::vector<Frame> stack_;
    bool failed_ = false;
    bool done_ = false;
    McpConfigFile mcp_;
    std::optional<ServerMap>* pending_map_ = nullptr;  // the member whose value comes next
    ClaudeShape claude_;
    std::map<std::string, ServerMap> projects_;  // ascending byte order
    // Set when a project's object opens and read while its "mcpServers" is handled.
    std::string project_key_;
};

// Runs the reader over the text; false when the text is not one JSON value.
bool read_events(std::string_view text, EventReader& reader) {
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    // The parser would skip a byte-order mark; JSON has none. It would also
    // take a NUL byte for the end of the text; JSON has no such byte outside
    // a string and none unescaped inside one.
    if (text.substr(0, 3) == kBom || text.find('\0') != std::string_view::npos) return false;
    try {
        // Strict mode refuses anything but white space after the value, and comments count as
        // errors, so a file with "//" lines is treated as unparseable.
        const bool ok = sax_json::sax_parse(text.data(), text.data() + text.size(), &reader,
                                            sax_json::input_format_t::json, /*strict=*/true,
                                            /*ignore_comments=*/false);
        // All three must hold: the parser met no error, the reader did not refuse the shape, and a
        // complete value was seen.
        return ok && !reader.failed() && reader.done();
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::optional<McpConfigFile> parse_mcp_config(std::string_view text) {
    EventReader reader(Mode::McpJson);
    // Whatever was gathered before a failure is thrown away with the reader, so callers get the
    // whole file or nothing.
    if (!read_events(text, reader)) return std::nullopt;
    return std::move(reader.mcp());
}

// "servers" wins over "mcpServers" for the same name: {a, b} and {b, c} give a, b, c, with b taken
// from "servers". None means neither key was given with a map, which differs from a map that is
// empty.
std::optional<ServerMap> merged_servers(const McpConfigFile& file) {
    if (!file.servers && !file.mcp_servers) return std::nullopt;
    if (!file.mcp_servers) return *file.servers;
    if (!file.servers) return *file.mcp_servers;
    ServerMap merged = *file.servers;
    // The views point at names inside `file`, not at the copy in `merged`, whose strings may move
    // when it grows.
    std::unordered_map<std::string_view, bool> taken;
    for (const ServerEntry& e : *file.servers) taken.emplace(e.name, true);
    for (const ServerEntry& e : *file.mcp_servers) {
        if (!taken.count(e.name)) merged.push_back(e);
    }
    return merged;
}

std::optional<ClaudeShape> parse_claude_shape(std::string_view text) {
    EventReader reader(Mode::Claude);
    if (!read_events(text, reader)) return std::nullopt;
    ClaudeShape shape = std::move(reader.claude());
    // The projects come out in ascending byte order of their keys, not in file order, because
    // projects_ is a std::map.
    for (auto& [key, servers] : reader.projects()) {
        shape.projects.push_back(ClaudeShape::Project{key, std::move(servers)});
    }
    return shape;
}

// ---------------------------------------------------------------------------
// Labels

std::string json_pointer_token(std::string_view token) {
    // Escapes in a single pass over the input, so the "~" it writes itself is not escaped again:
    // "a/b~c" becomes "a~1b~0c".
    std::string out;
    out.reserve(token.size());
    for (char c : token) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

// Names the place inside the file as a JSON pointer: file "/h/.claude.json" with project
// "/srv/app" gives "/h/.claude.json#/projects/~1srv~1app/mcpServers". The escaping keeps the
// slashes of the project's path from reading as pointer levels.
std::string project_label(std::string_view file_label, std::string_view project_key) {
    std::string out(file_label);
    out += "#/projects/";
    out += json_pointer_token(project_key);
    out += "/mcpServers";
    return out;
}

// ---------------------------------------------------------------------------
// Arguments

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// The NAME of "NAME=..." or "--NAME=...": letters, digits, "_", "-" and ".",
// after any leading "-"; none when the text before "=" is not such a name.
std::optional<std::string_view> assignment_name(std::string_view before_eq) {
    std::string_view name = before_eq;
    while (!name.empty() && name.front() == '-') name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    if (!std::all_of(name.begin(), name.end(), is_name_char)) return std::nullopt;
    return name;
}

// "--NAME" (no "=") with a secret-looking NAME: the next argument is its value.
bool is_secret_flag(std::string_view arg) {
    // Needs at least one character after the dashes, which rules out a bare "--". A flag that
    // contains "=" carries its own value and is handled by redact_arg().
    if (arg.size() < 3 || arg.substr(0, 2) != "--") return false;
    if (arg.find('=') != std::string_view::npos) return false;
    return is_secret_param(arg.substr(2));
}

// A URL without its user information and secret query parameters. Text
// that holds neither is kept as written (the URL's normalised form would
// change "Accept: x" into "accept: x").
std::string strip_url(std::string_view text) {
    // Both sides of the comparison are in normalised form: when they are equal, nothing was
    // removed and the text can be returned untouched. Text that does not parse as a URL gets the
    // result of strip_url_secrets as it is.
    std::string stripped = strip_url_secrets(text);
    auto parsed = utils::url::parse(text);
    if (parsed && parsed->href() == stripped) return std::string(text);
    return stripped;
}

// A value: a header line "NAME: VALUE" with a secret-looking NAME keeps
// "NAME:" only; anything else loses the secrets of a URL.
std::string redact_value(std::string_view value) {
    const std::size_t colon = value.find(':');
    // A colon at the very start leaves no name before it, so such text goes on to the URL step.
    if (colon != std::string_view::npos && colon > 0) {
        const std::string_view name = value.substr(0, colon);
        if (std::all_of(name.begin(), name.end(), [](char c) { return is_name_char(c) && c != '.'; }) &&
            is_secret_param(name)) {
            return std::string(value.substr(0, colon + 1)) + " " + std::string(kRedacted);
        }
    }
    return strip_url(value);
}

std::string redact_arg(std::string_view arg) {
    // Splits at the first "=", so a value may contain more of them. For "--header=X-Api-Key: abc"
    // the name is "header"; unless that looks secret itself, the value goes through
    // redact_value(), which handles the header line inside it.
    const std::size_t eq = arg.find('=');
    if (eq != std::string_view::npos) {
        if (auto name = assignment_name(arg.substr(0, eq))) {
            std::string out(arg.substr(0, eq + 1));
            out += is_secret_param(*name) ? std::string(kRedacted) : redact_value(arg.substr(eq + 1));
            return out;
        }
    }
    return redact_value(arg);
}

}  // namespace

std::vector<std::string> redact_args(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    out.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Looks at the original previous argument, not at its redacted form. After a secret flag
        // the next argument is replaced whole, even if it looks like another flag, and the output
        // keeps the length and order of the input.
        if (i > 0 && is_secret_flag(args[i - 1])) out.emplace_back(kRedacted);
        else out.push_back(redact_arg(args[i]));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Components

namespace {

// The server's URL as reported. One that does not parse is cut as an error
// message shows such a text (utils::secret_strip::strip_unparsed_url), so
// that a user name, password or token in it is not reported either.
std::string source_of(std::string_view url) {
    if (!utils::url::parse(url)) return utils::secret_strip::strip_unparsed_url(url);
    return strip_url_secrets(url);
}

}  // namespace

std::string server_type(const McpServerConfig& config) {
    // A given type is passed on as written, even if it disagrees with the other fields. Otherwise
    // a command outranks a URL, and an entry with neither, such as a spoiled one, counts as
    // "stdio".
    if (config.type) return *config.type;
    if (config.command) return "stdio";
    if (config.url) return "http";
    return "stdio";
}

Component server_component(const ServerEntry& entry, const std::string& label) {
    const McpServerConfig& config = entry.config;
    Component c;
    c.type = ComponentType::McpServer;
    c.provider = ComponentProvider::Mcp;
    c.namespace_ = "mcp";
    c.name = entry.name;
    // "mcp is a valid purl type": creation cannot fail.
    auto purl = utils::purl::PackageUrl::create("mcp", entry.name);
    c.purl = purl.ok() ? purl->to_string() : std::string();
    McpServerDetails d;
    d.server_type = server_type(config);
    d.command = config.command;
    if (config.args) d.args = redact_args(*config.args);
    if (config.env) d.env = *config.env;
    if (config.url) d.source = source_of(*config.url);
    if (config.headers) d.header_keys = *config.headers;
    d.paths.push_back(label);
    c.details = ComponentDetails(std::move(d));
    return c;
}

void add_servers(const std::string& label, std::vector<Component>& out, const ServerMap& servers) {
    out.reserve(out.size() + servers.size());
    for (const ServerEntry& entry : servers) out.push_back(server_component(entry, label));
}

// ---------------------------------------------------------------------------
// The collector

namespace {

// The text of the file `rel` below `dir` (links followed, as for every
// configuration file), when it is a regular UTF-8 file within the cap; none
// when the folder could not be opened.
std::optional<std::string> read_text(const Result<utils::Dir, utils::ReadError>& dir, std::string_view rel) {
    if (!dir.ok()) return std::nullopt;
    auto bytes = dir->read_file(rel, utils::Links::Follow);
    // Bytes that are not valid UTF-8 give none, just like a missing file, so the parsers below
    // receive valid text only.
    if (!bytes.ok() || !utils::is_valid_utf8(bytes.value())) return std::nullopt;
    return std::move(bytes).value();
}

// Where the files of the "mcp.json" kind lie: below the home, or below the
// project directory.
struct McpJsonFile {
    bool in_project;
    const char* rel;
};

// The row order is the order in which collect() reports and mcp_json_paths() lists the files.
constexpr McpJsonFile kMcpJsonFiles[] = {
    {false, ".cursor/mcp.json"},
    {false, ".windsurf/mcp.json"},
    {true, ".vscode/mcp.json"},
    {false, ".config/Code/User/mcp.json"},
    {false, ".vscode-server/data/User/mcp.json"},
    {false, ".vscode-server-insiders/data/User/mcp.json"},
    {false, ".vscode-remote-containers/data/User/mcp.json"},
};

constexpr const char* kClaudeFiles[] = {".claude.json", ".claude/settings.json"};

}  // namespace

std::vector<fs::path> McpServerCollector::mcp_json_paths() const {
    std::vector<fs::path> paths;
    for (const McpJsonFile& f : kMcpJsonFiles) {
        // Without a project directory, its file is left out of the list, matching what collect()
        // reads.
        if (!f.in_project) paths.push_back(home_.path / f.rel);
        else if (home_.project_dir) paths.push_back(*home_.project_dir / f.rel);
    }
    return paths;
}

std::vector<fs::path> McpServerCollector::claude_paths() const {
    std::vector<fs::path> paths;
    for (const char* rel : kClaudeFiles) paths.push_back(home_.path / rel);
    return paths;
}

void McpServerCollector::collect_from_path(const fs::path& path, std::vector<Component>& out) const {
    const fs::path parent = path.parent_path();
    // Opens the parent folder so that a single file takes the same route as in collect(). The
    // temporary file name lives until the call returns, which is as long as the view of it is
    // needed.
    collect_mcp_json(utils::Dir::open(parent, utils::Links::Follow), path.filename().native(), path, out);
}

// The file is read through `dir` and `rel`; `path` only supplies the label, so the caller must
// make both mean the same file.
void McpServerCollector::collect_mcp_json(const Result<utils::Dir, utils::ReadError>& dir, std::string_view rel,
                                          const fs::path& path, std::vector<Component>& out) const {
    const std::string label = utils::path_text(path);
    std::optional<ServerMap> servers;
    if (auto text = read_text(dir, rel)) {
        if (auto file = parse_mcp_config(*text)) servers = merged_servers(*file);
    }
    // Also reached when the file parses but has neither "servers" nor "mcpServers" as a map. An
    // empty map goes on and is logged with a count of zero.
    if (!servers) {
        NLOG_DEBUG(kTarget, "mcp_servers: absent or unparseable", log::field("path", label));
        return;
    }
    NLOG_DEBUG(kTarget, "mcp_servers: parsed", log::field("path", label), log::field("server_count", servers->size()));
    add_servers(label, out, *servers);
}

void McpServerCollector::collect_claude_shape(const Result<utils::Dir, utils::ReadError>& home, std::string_view rel,
                                              std::vector<Component>& out) const {
    const std::string label = utils::path_text(home_.path / rel);
    auto text = read_text(home, rel);
    if (!text) {
        NLOG_DEBUG(kTarget, "mcp_servers: claude-shape absent", log::field("path", label));
        return;
    }
    auto shape = parse_claude_shape(*text);
    if (!shape) {
        NLOG_DEBUG(kTarget, "mcp_servers: claude-shape unparseable", log::field("path", label));
        return;
    }
    // Concerns the top-level servers alone; the projects below are added in each of the three
    // cases.
    switch (shape->top) {
        case ClaudeShape::Top::Absent:
            NLOG_DEBUG(kTarget, "mcp_servers: claude-shape has no mcpServers key", log::field("path", label));
            break;
        case ClaudeShape::Top::NotAMap:
            NLOG_DEBUG(kTarget, "mcp_servers: claude-shape mcpServers is not a map", log::field("path", label));
            break;
        case ClaudeShape::Top::Map:
            NLOG_DEBUG(kTarget, "mcp_servers: top-level parsed", log::field("path", label),
                       log::field("server_count", shape->top_servers.size()));
            add_servers(label, out, shape->top_servers);
            break;
    }
    for (const ClaudeShape::Project& project : shape->projects) {
        NLOG_DEBUG(kTarget, "mcp_servers: project-scoped parsed", log::field("path", label),
                   log::display("dir", project.key), log::field("server_count", project.servers.size()));
        // Each project has its own label, so servers of the same name in different projects differ
        // in their paths.
        add_servers(project_label(label, project.key), out, project.servers);
    }
}

// Files that cannot be read or parsed are logged at debug level and skipped, so they shorten the
// list without turning it into an error. A server set up in several files gives one component for
// each; nothing is merged across files.
Result<std::vector<Component>> McpServerCollector::collect() const {
    log::Span span(log::Level::Info, kTarget, "collect", {log::field("collector", "mcp_servers")});
    std::vector<Component> out;
    // Each start folder is opened once; every file below it is reached from
    // its handle.
    const auto home = home_.open();
    // Two absences are kept apart: an empty optional means no project directory was given and its
    // file is skipped silently, while a failed open is passed on and logged as absent.
    std::optional<Result<utils::Dir, utils::ReadError>> project;
    if (home_.project_dir) project.emplace(utils::Dir::open(*home_.project_dir, utils::Links::Follow));
    for (const McpJsonFile& f : kMcpJsonFiles) {
        if (!f.in_project) collect_mcp_json(home, f.rel, home_.path / f.rel, out);
        else if (project) collect_mcp_json(*project, f.rel, *home_.project_dir / f.rel, out);
    }
    // Read after the mcp.json files, and from the home alone, so their servers come last in the
    // result.
    for (const char* rel : kClaudeFiles) collect_claude_shape(home, rel, out);
    return out;
}

}  // namespace nimbrel_endpoint_cli::collectors::mcp_servers
