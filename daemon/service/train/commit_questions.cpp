#include "daemon/service/train/commit_questions.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/service.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/hardened.hpp"

namespace halvorix::daemon {

namespace detail_commit_questions {

// The decimal number of a shortstat piece's first word, less one leading
// "+"; none for a lone sign or a word that is not a number.
std::optional<uint64_t> piece_number(std::string_view piece) {
  size_t start = piece.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return std::nullopt;
  piece.remove_prefix(start);
  std::string_view word = piece.substr(0, piece.find_first_of(" \t\r\n"));
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

}  // namespace detail_commit_questions

uint64_t shortstat_lines(std::string_view answer) {
  uint64_t total = 0;
  size_t at = 0;
  while (at <= answer.size()) {
    size_t comma = answer.find(',', at);
    std::string_view piece = answer.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    if (piece.find("insertion") != std::string_view::npos || piece.find("deletion") != std::string_view::npos) {
      total += detail_commit_questions::piece_number(piece).value_or(0);
    }
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return total;
}

uint64_t change_size(TenantService& service, std::string_view repo, const std::filesystem::path& mirror,
                     std::string_view base, std::string_view head) {
  const std::string range = fmt::format("{}...{}", base, head);
  std::vector<std::string> key = {"size", std::string(head)};
  std::vector<std::string> bases = known_bases(service, repo, base, head);
  if (bases.empty()) key.push_back(range);
  else key.insert(key.end(), bases.begin(), bases.end());
  std::optional<std::string> answer =
      zazo::cached_shortstat(service.plans.zazo_store, service.tenant_store(), plans_repo(repo), mirror, key, range);
  return answer ? shortstat_lines(*answer) : 0;
}

bool commit_in_history(const std::filesystem::path& mirror, std::string_view a, std::string_view b) {
  auto run = zazo::hardened_git_command(mirror, {"merge-base", "--is-ancestor", std::string(a), std::string(b)});
  return run && run->ok;
}

bool verdict_still_applies(TenantService& service, std::string_view repo, const std::filesystem::path& mirror,
                           const core::MoveVerdict& verdict, std::string_view target, std::string_view current) {
  if (verdict.to_sha == current) return true;
  if (verdict.to != target) return false;
  return is_ancestor_cached(service, repo, mirror, verdict.to_sha, current) &&
         is_ancestor_cached(service, repo, mirror, current, verdict.commit);
}

}  // namespace halvorix::daemon
