#include "daemon/service/train/commit_questions.hpp"

#include <map>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bound/guarded.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/pass/plans_step.hpp"
#include "daemon/service/pass/small_tests.hpp"
#include "daemon/service/pass/width_limit.hpp"
#include "daemon/service/service.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/hardened.hpp"
#include "zazo/zazo_store.hpp"
#include "zazo/zazo_text.hpp"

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

namespace detail_commit_questions {

std::string size_range(std::string_view base, std::string_view head) { return fmt::format("{}...{}", base, head); }

// The sizes found for a head by its merge bases, by mirror: a size is fixed
// by the bases and the head, whatever tip they were found against, so it
// outlives the zazo journal's compaction (which keeps only what a pass
// asked). The key is the mirror, the head and the bases, parted by NULs.
// Emptied when full.
constexpr size_t kKeptBySizeBases = 20000;
bound::Guarded<std::unordered_map<std::string, uint64_t>>& sizes_by_bases() {
  static auto* kept = new bound::Guarded<std::unordered_map<std::string, uint64_t>>(bound::leaf_lock_level);
  return *kept;
}
void size_bases_key(const std::filesystem::path& mirror, std::string_view head, const std::vector<std::string>& bases,
                    std::string& out) {
  out.assign(mirror.native());
  out.push_back('\0');
  out.append(head);
  for (const std::string& b : bases) {
    out.push_back('\0');
    out.append(b);
  }
}

// The zazo store's key of a size: ("size", head, the kept bases or the range),
// as views into the bases table or `range` (which the caller keeps).
void size_words(const std::vector<std::string>* bases, std::string_view head, std::string_view range,
                std::vector<std::string_view>& words) {
  words.emplace_back("size");
  words.push_back(head);
  if (!bases || bases->empty()) words.push_back(range);
  else words.insert(words.end(), bases->begin(), bases->end());
}

// The sizes of `heads` against `base` from the zazo store, asking git for
// those it does not hold; none where git gives no answer.
std::vector<std::optional<uint64_t>> looked_up_sizes(TenantService& service, std::string_view repo,
                                                     const std::filesystem::path& mirror, std::string_view base,
                                                     const std::vector<std::string>& heads) {
  const std::shared_ptr<const BasesTable> table = bases_table_of(service, repo);
  // Each head's kept bases, found with one probe key whose texts are reused.
  std::vector<const std::vector<std::string>*> bases(heads.size(), nullptr);
  if (table && !table->empty()) {
    std::pair<std::string, std::string> probe{std::string(base), std::string()};
    for (size_t i = 0; i < heads.size(); ++i) {
      probe.second.assign(heads[i]);
      if (auto it = table->find(probe); it != table->end()) bases[i] = &it->second;
    }
  }
  const seam::TenantStore store = service.tenant_store();
  const zazo::PlansRepo plans = plans_repo(repo);
  // Heads the table has no bases for against this base (a tip that moved
  // since the table was made: after a landing, every head against the new
  // tip) have their bases found in one git, so that a size already known
  // for the same bases is not asked of git again.
  std::map<std::string, std::vector<std::string>, std::less<>> found;
  {
    std::set<std::string> unknown;
    for (size_t i = 0; i < heads.size(); ++i)
      if (!bases[i] || bases[i]->empty()) unknown.insert(heads[i]);
    if (unknown.size() >= 2) {
      const std::vector<std::string> asked(unknown.begin(), unknown.end());
      if (const std::optional<std::string> answer = zazo::cached_bases(
              service.plans.zazo_store, store, plans, mirror, bases_key(base, asked), base, asked)) {
        for (zazo::HeadBases& row : zazo::read_bases_answer(*answer))
          if (!row.bases.empty()) found.insert_or_assign(std::move(row.head), std::move(row.bases));
        for (size_t i = 0; i < heads.size(); ++i)
          if (!bases[i] || bases[i]->empty())
            if (auto it = found.find(heads[i]); it != found.end()) bases[i] = &it->second;
      }
    }
  }
  std::vector<std::optional<uint64_t>> sizes(heads.size());
  // Sizes kept for the same bases answer first.
  std::string probe;
  {
    auto kept = sizes_by_bases().lock();
    if (!kept->empty())
      for (size_t i = 0; i < heads.size(); ++i) {
        if (!bases[i] || bases[i]->empty()) continue;
        size_bases_key(mirror, heads[i], *bases[i], probe);
        if (auto it = kept->find(probe); it != kept->end()) sizes[i] = it->second;
      }
  }
  std::string range;
  zazo::read_outputs(
      service.plans.zazo_store, store, plans, mirror, heads.size(),
      [&](size_t i, std::vector<std::string_view>& words) {
        if (!bases[i] || bases[i]->empty()) range.assign(base).append("...").append(heads[i]);
        size_words(bases[i], heads[i], range, words);
      },
      [&](size_t i, const std::string* output) {
        if (output) sizes[i] = shortstat_lines(*output);
      });
  // The sizes the store does not hold are asked of git side by side: after
  // a landing every head of the train is asked against the new tip.
  std::vector<size_t> asking;
  for (size_t i = 0; i < heads.size(); ++i)
    if (!sizes[i]) asking.push_back(i);
  const auto ask = [&](size_t k) {
    const size_t i = asking[k];
    const std::string asked = size_range(base, heads[i]);
    std::vector<std::string_view> words;
    size_words(bases[i], heads[i], asked, words);
    const zazo::OutputKey key(words.begin(), words.end());
    const std::optional<std::string> answer =
        zazo::cached_shortstat(service.plans.zazo_store, store, plans, mirror, key, asked);
    if (answer) sizes[i] = shortstat_lines(*answer);
  };
  if (asking.size() >= 2) {
    (void)fan_out(asking.size(), process_width_pool(), [] { return machine_under_pressure(); }, ask);
  } else if (asking.size() == 1) {
    ask(0);
  }
  {
    auto kept = sizes_by_bases().lock();
    if (kept->size() > kKeptBySizeBases) kept->clear();
    for (size_t i = 0; i < heads.size(); ++i) {
      if (!sizes[i] || !bases[i] || bases[i]->empty()) continue;
      size_bases_key(mirror, heads[i], *bases[i], probe);
      kept->insert_or_assign(probe, *sizes[i]);
    }
  }
  return sizes;
}

}  // namespace detail_commit_questions

uint64_t change_size(TenantService& service, std::string_view repo, const std::filesystem::path& mirror,
                     std::string_view base, std::string_view head) {
  return change_sizes(service, repo, mirror, base, {std::string(head)}).front();
}

std::vector<uint64_t> change_sizes(TenantService& service, std::string_view repo, const std::filesystem::path& mirror,
                                   std::string_view base, const std::vector<std::string>& heads) {
  using namespace detail_commit_questions;
  // The sizes kept for this base answer at once; only the other heads are
  // looked up below, and their sizes kept for the next call.
  const std::pair<std::string, std::string> memo_key{std::string(repo), std::string(base)};
  std::shared_ptr<const KeptSizes> memo;
  {
    auto kept = service.kept_sizes.lock();
    if (const auto* found = kept->find(memo_key)) memo = *found;
  }
  std::vector<uint64_t> out(heads.size());
  std::vector<size_t> missing;
  for (size_t i = 0; i < heads.size(); ++i) {
    const auto it = memo ? memo->find(heads[i]) : KeptSizes::const_iterator{};
    if (memo && it != memo->end()) out[i] = it->second;
    else missing.push_back(i);
  }
  if (missing.empty()) return out;
  std::vector<std::string> asked_heads;
  asked_heads.reserve(missing.size());
  for (size_t i : missing) asked_heads.push_back(heads[i]);
  std::vector<std::optional<uint64_t>> found = looked_up_sizes(service, repo, mirror, base, asked_heads);
  auto grown = memo ? std::make_shared<KeptSizes>(*memo) : std::make_shared<KeptSizes>();
  for (size_t k = 0; k < missing.size(); ++k) {
    out[missing[k]] = found[k].value_or(0);
    // A size git could not give is asked again next time.
    if (found[k]) grown->insert_or_assign(asked_heads[k], *found[k]);
  }
  service.kept_sizes.lock()->assign(memo_key, std::move(grown));
  return out;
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
