#include "daemon/web/web_helpers.hpp"

#include <fmt/core.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "daemon/web/request_helpers.hpp"

namespace halvorix::daemon {

std::string move_url(std::string_view base, std::string_view repo, std::string_view from, std::string_view head) {
  return fmt::format("{}/move?repo={}&from={}&head={}", base::without_trailing_slashes(base), url_encode(repo),
                     url_encode(from), url_encode(head));
}

std::string move_check_url(std::string_view base, std::string_view repo, std::string_view from,
                           std::string_view head, std::string_view check) {
  return fmt::format("{}&check={}", move_url(base, repo, from, head), url_encode(check));
}

std::filesystem::path fair_usage_path(const std::filesystem::path& dir, std::string_view tenant) {
  std::string name;
  for (char c : tenant) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    name += keep ? c : '_';
  }
  return dir / "backends-state" / fmt::format("fair-{}.json", name);
}

bool is_label_word(std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == ':' || c == '/';
    if (!ok) return false;
  }
  return true;
}

Result<TokenKind> parse_holder_kind(std::string_view word) {
  if (word == "human") return TokenKind::human;
  if (word == "agent") return TokenKind::agent;
  return fail("no kind `{}` (human, agent)", word);
}

bool scopes_include_agent(const TokenScopes& scopes) { return scopes.has(TokenScope::agent); }

void clean_short_text(std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto ch = base::utf8_decode_at(text, i);
    const bool control = ch.ok ? (ch.cp < 0x20 || (ch.cp >= 0x7f && ch.cp <= 0x9f))
                               : static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7f;
    if (!control) out.append(text, i, ch.len);
    i += ch.len;
  }
  if (out.size() > 64) {
    size_t cut = 64;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  text = std::move(out);
}

}  // namespace halvorix::daemon
