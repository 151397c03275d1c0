// Removing credentials from URLs before they are reported: the user
// information and every query parameter whose name looks like a secret.
// Stateless; no function fails.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel_endpoint_cli::utils::secret_strip {

// True when a query parameter name (already percent-decoded) looks like a
// secret: after camel-case names are split with "_" and lower-cased
// (apiKey, APIKey -> api_key), one of the secret words stands in it with no
// ASCII letter right before or right after it.
bool is_secret_param(std::string_view name);

// The URL without user name, password and secret-looking query parameters,
// in the URL Standard's normalised serialization; text that is not an
// absolute URL comes back unchanged.
std::string strip_url_secrets(std::string_view text);

// Text that did not parse as a URL, as an error message may show it: the text
// between "://" and the last "@" before the next "/", "?" or "#" removed
// (where user information would be), and everything from the first "?" or
// "#" on removed (where tokens would be).
std::string strip_unparsed_url(std::string_view text);

}  // namespace nimbrel_endpoint_cli::utils::secret_strip
