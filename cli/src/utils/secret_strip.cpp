/*
 * Removes credentials from URL text in two ways. strip_url_secrets works on a parsed URL: it
 * clears the user information, drops the query parameters that is_secret_param flags and
 * serializes the rest. strip_unparsed_url cuts plain text by its delimiters, for input that the
 * parser refuses.
 */
#include "utils/secret_strip.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "utils/url.hpp"

namespace nimbrel_endpoint_cli::utils::secret_strip {

namespace {

// Entries must be lower case, because they are searched for in normalised names. "apikey" needs
// its own entry: the "key" in it follows a letter and so does not count.
constexpr std::array<std::string_view, 15> kSecretWords = {
    "token",  "key",  "apikey",        "api_key",    "secret",      "password",     "passwd", "pass",
    "auth",   "authorization",         "credential", "credentials", "access_token", "bearer", "jwt",
};

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_letter(char c) { return is_upper(c) || is_lower(c); }
char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Splits camel case with "_" and lower-cases ASCII letters. Working on bytes
// is the same as working on characters here: the bytes of a non-ASCII
// character are never ASCII letters and are copied unchanged.
std::string normalise(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 4);
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // A capital starts a word after a small letter, or after a capital when a small letter
        // follows. In "APIKey" only the K qualifies, giving "api_key"; "userID" gives "user_id".
        // The neighbours are read from name because out is already lower-cased.
        if (i > 0 && is_upper(c)) {
            const char before = name[i - 1];
            const bool lower_after = i + 1 < name.size() && is_lower(name[i + 1]);
            if (is_lower(before) || (is_upper(before) && lower_after)) out += '_';
        }
        out += to_lower(c);
    }
    return out;
}

bool contains_word(std::string_view text, std::string_view word) {
    // The search resumes one byte further on because a later occurrence may stand free: in
    // "keys_key" the first "key" is followed by a letter, the second matches.
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        const bool start_ok = at == 0 || !is_letter(text[at - 1]);
        const std::size_t end = at + word.size();
        const bool end_ok = end == text.size() || !is_letter(text[end]);
        if (start_ok && end_ok) return true;
    }
    return false;
}

}  // namespace

bool is_secret_param(std::string_view name) {
    if (name.empty()) return false;
    const std::string normalised = normalise(name);
    for (auto word : kSecretWords) {
        if (contains_word(normalised, word)) return true;
    }
    return false;
}

std::string strip_url_secrets(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed) return std::string(text);
    url::Url& u = *parsed;

    // Left alone by the setters when the URL cannot carry user information.
    u.set_username("");
    u.set_password("");

    const std::string query = u.query.value_or(std::string{});
    auto pairs = url::form_urlencoded_parse(query);
    bool found = false;
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& pair : pairs) {
        if (is_secret_param(pair.first)) {
            found = true;
        } else {
            kept.push_back(std::move(pair));
        }
    }
    // The query is rebuilt only when a parameter was dropped, since serializing again could change
    // the escaping of the ones that stay.
    if (found) {
        if (kept.empty()) {
            // Clearing the query, rather than setting an empty one, also removes the "?".
            u.set_encoded_query(std::nullopt);
        } else {
            u.set_encoded_query(url::form_urlencoded_serialize(kept));
        }
    }
    return u.href();
}

std::string strip_unparsed_url(std::string_view text) {
    const std::size_t scheme_end = text.find("://");
    std::string out(text.substr(0, text.find_first_of("?#")));
    if (scheme_end == std::string_view::npos || scheme_end + 3 > out.size()) return out;
    const std::size_t authority = scheme_end + 3;
    const std::size_t authority_end = std::min(text.find_first_of("/?#", authority), out.size());
    const std::size_t at = out.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    // The backward search can run past the authority and find an "@" in front of "://"; that one
    // is left alone.
    if (at == std::string::npos || at < authority) return out;
    out.erase(authority, at - authority);
    return out;
}

}  // namespace nimbrel_endpoint_cli::utils::secret_strip
