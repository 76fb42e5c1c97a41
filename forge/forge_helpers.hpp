#pragma once
// Small pure functions that both forge clients share and that much of the
// program calls as well: base64 both ways, the escapes that put names into
// URL paths and queries, the check of a webhook delivery's signature, the
// reading of forge timestamps, and the tidying of a commit status's
// description and link.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvorix::forge {

// Standard base64 with "=" padding; the empty input gives the empty text.
std::string base64_encode(std::string_view bytes);

// Lenient base64: blanks, tabs, line feeds, form feeds and carriage returns
// are skipped anywhere; the first "=" ends the input; any other character
// outside the alphabet gives none; bits that do not make a whole byte at the
// end are dropped.
std::optional<std::string> base64_decode(std::string_view text);

// A query value or a single path piece: ASCII letters, digits and "-._~"
// stay, every other byte becomes "%XX" (upper-case hex).
std::string component_encode(std::string_view text);

// A branch name or file path inside a URL path: every piece between "/" is
// component-encoded, the slashes stay (empty pieces too).
std::string segment_escape(std::string_view text);

// The "sha256=" signature of a delivery: HMAC-SHA256 of the body under the
// secret, compared in constant time with the header value (trimmed, every
// leading "sha256=" removed, ASCII capitals lowered).
bool check_webhook_hmac(std::string_view secret, std::string_view body, std::string_view signature);

// HMAC-SHA256 as 64 lower-case hex digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// A forge timestamp ("2024-03-01T12:00:00Z", "...+02:00") as Unix seconds;
// none for anything else, and for a time before 1970.
std::optional<uint64_t> parse_rfc3339_seconds(std::string_view text);

// White space runs made one blank, trimmed; over 140 bytes it is cut after
// whole characters to at most 137 bytes and "…" is appended.
std::string status_description(std::string_view text);

// The link is kept only when it begins "http://" or "https://", is at most
// 2,000 bytes and holds no white space (ASCII or Unicode).
std::optional<std::string> status_link(const std::optional<std::string>& link);

}  // namespace halvorix::forge
