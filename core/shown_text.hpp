#pragma once
// Texts made fit to show and to keep beside other tenants' texts: a
// redacted sample of a text, one line in which e-mail addresses, credentials
// in URLs, home-folder paths and token-like words are replaced by fixed
// placeholders, cut to a number of characters. Works word by word on fixed
// patterns; the redaction of known secret values is redact.hpp's.

#include <cstddef>
#include <string>
#include <string_view>

namespace halvorix::core {

inline constexpr std::string_view kEmailMark = "\u2039email\u203a";
inline constexpr std::string_view kCredentialsMark = "\u2039credentials\u203a";
inline constexpr std::string_view kPathMark = "\u2039path\u203a";
inline constexpr std::string_view kTokenMark = "\u2039token\u203a";

// True when the text holds a character other than an ASCII letter, digit,
// "-", "_", "=", "+" or "/".
bool has_non_token_char(std::string_view text);

// The words of the text (split at runs of white space), each replaced by its
// placeholder when it is one of the four kinds, joined with single spaces and
// cut to `limit` characters (Unicode scalar values). Never fails.
std::string redact_sample(std::string_view text, size_t limit);

// The shown-text scrubber: the same routine under the name the showing
// steps use.
inline std::string scrub_shown_text(std::string_view text, size_t limit) { return redact_sample(text, limit); }

}  // namespace halvorix::core
