#pragma once
// Small helpers of the web module that other parts of the daemon call:
// links to a change's page, the file of a tenant's fair-share usage, the
// word rule of host labels, the cleaning of short texts a joining host
// sends, the holder kind word and the test for the agent scope.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "daemon/tokens.hpp"

namespace halvorix::daemon {

// "{base}/move?repo={}&from={}&head={}", the base without trailing slashes.
std::string move_url(std::string_view base, std::string_view repo, std::string_view from, std::string_view head);
std::string move_check_url(std::string_view base, std::string_view repo, std::string_view from,
                           std::string_view head, std::string_view check);
// `{dir}/backends-state/fair-{tenant}.json`, every byte of the name other
// than an ASCII letter, digit or `-` as `_`.
std::filesystem::path fair_usage_path(const std::filesystem::path& dir, std::string_view tenant);
// 1 to 63 bytes of ASCII letters, digits and `-_.:/`.
bool is_label_word(std::string_view text);
// "human" or "agent", case-sensitive.
Result<TokenKind> parse_holder_kind(std::string_view word);
bool scopes_include_agent(const TokenScopes& scopes);
// Control characters removed, then cut to at most 64 bytes at a character
// boundary.
void clean_short_text(std::string& text);

}  // namespace halvorix::daemon
