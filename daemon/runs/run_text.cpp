/*
 * Cuts text from its end, by bytes or by lines, and asks git for commits with a fallback when the
 * first answer fails. The functions share no state.
 */
#include "daemon/runs/run_text.hpp"

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "core/error_records.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/object_names.hpp"

namespace halvorix::daemon {

std::string log_tail(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // The cut may land inside a UTF-8 character, so the loop below steps over continuation bytes.
  // With "ab\ncd\nef" and `max` 4, `at` starts at 4, the next line feed is at 5, and "ef" is kept.
  size_t at = text.size() - max;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  if (const size_t line = text.find('\n', at); line != std::string_view::npos) at = line + 1;
  return std::string(text.substr(at));
}

std::string last_lines(std::string_view text, size_t n) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty() || n == 0) return std::string();
  size_t at = text.size();
  size_t seen = 0;
  // Walks back to just after the n-th line feed from the end; with fewer lines `at` reaches 0 and
  // the whole text is kept. For "a\nb\nc" and n = 2 it stops at 2, leaving "b\nc".
  while (at > 0) {
    if (text[at - 1] == '\n' && ++seen == n) break;
    --at;
  }
  std::string out;
  std::string_view rest = text.substr(at);
  for (size_t from = 0; from <= rest.size();) {
    const size_t end = std::min(rest.find('\n', from), rest.size());
    std::string_view line = rest.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (from > 0) out += '\n';
    out += line;
    from = end + 1;
  }
  return out;
}

std::string merge_base(const GitRunner& git, std::string_view a, std::string_view b, std::string_view c) {
  if (a == b) return std::string(a);
  auto out = git({"merge-base", std::string(a), std::string(b), std::string(c)});
  if (!out) return std::string(a);
  return std::string(base::trim_unicode_space(*out));
}

Result<std::string> resolve_config_branch(const std::filesystem::path& dir, std::string_view name) {
  if (auto id = zazo::resolve_name(dir, name)) return *id;
  HX_ASSIGN(std::string named, zazo::run_git(dir, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"}));
  // `symbolic-ref --short` prints a name such as `origin/main` and a line feed, which must go
  // before the lookup.
  if (auto id = zazo::resolve_name(dir, std::string(base::trim_unicode_space(named)))) return *id;
  return core::fail_with(core::Config{fmt::format("no config branch `{}` and no default branch", name)});
}

}  // namespace halvorix::daemon
