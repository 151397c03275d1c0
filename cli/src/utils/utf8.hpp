// UTF-8 helpers: lossy decoding, validation, cutting by scalar values and the
// Unicode White_Space trim.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel_endpoint_cli::utils {

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Decodes one scalar value at `pos` (pos < s.size()). On success returns the
// number of bytes it spans and stores the value in `cp`; on failure returns 0
// and stores in `bad` the length of the maximal ill-formed subpart (>= 1).
std::size_t decode_utf8_at(std::string_view s, std::size_t pos, char32_t& cp, std::size_t& bad);

// Replaces every maximal ill-formed subsequence with one U+FFFD (the
// "substitution of maximal subparts" rule of the Unicode standard).
std::string utf8_lossy(std::string_view bytes);

// True when the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// Removes leading and trailing Unicode White_Space from valid UTF-8 text.
std::string_view trim_unicode(std::string_view text);

// The words of the text between runs of Unicode White_Space (an ill-formed
// sequence counts as part of a word).
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

// Removes leading and trailing ASCII white space (blank, \t, \n, \v, \f, \r).
std::string_view trim_ascii(std::string_view text);

// The first `max_chars` scalar values of valid UTF-8 text.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);

// Number of scalar values in valid UTF-8 text.
std::size_t count_chars(std::string_view text);

// True when the text holds a C0 control character (U+0000 to U+001F) or
// DEL (U+007F).
bool has_control_character(std::string_view text);

// ASCII lower-casing; other bytes are left alone.
std::string ascii_lower(std::string_view text);

// Full Unicode lower-casing of valid UTF-8 text (ICU, root locale).
std::string unicode_lower(std::string_view text);

}  // namespace nimbrel_endpoint_cli::utils
