#include "daemon/service/moves/lineage.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

#include "base/utf8.hpp"
#include "bound/guarded.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/moves/stacked.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon {

namespace detail_lineage {

// The words of a line, split at any Unicode white space.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    if (size_t n = base::unicode_space_at(line, i)) {
      i += n;
      continue;
    }
    size_t j = i;
    while (j < line.size() && base::unicode_space_at(line, j) == 0) ++j;
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace detail_lineage

namespace detail_lineage {

// The bit sets of `rev-list --parents --topo-order --reverse` output over the
// numbered commits of `given` (sorted, once each): the numbering goes to
// `out.index`, the numbered commits' sets to `out.reach`; gives the given
// commits the listing did not hold. False when the listing holds more
// commits than `most`.
bool number_listing(std::string_view listed_text, const std::vector<std::string>& given, Lineage& out,
                    std::vector<std::string>* unlisted, size_t most) {
  // Lines of words: a listed commit and its parents.
  std::vector<std::vector<std::string_view>> lines;
  for (std::string_view line : core::output_lines(listed_text, true)) {
    auto words = words_of(line);
    if (!words.empty()) lines.push_back(std::move(words));
    if (lines.size() > most) return false;
  }

  std::unordered_set<std::string_view> listed;
  for (const auto& words : lines) listed.insert(words.front());

  uint64_t n = 0;
  for (const std::string& h : given) {
    if (listed.contains(h)) out.index.emplace(h, n++);
    else if (unlisted) unlisted->push_back(h);
  }
  const size_t width = static_cast<size_t>((n + 63) / 64);

  std::unordered_map<std::string_view, std::vector<uint64_t>> bits;
  for (const auto& words : lines) {
    std::vector<uint64_t> set(width, 0);
    for (size_t p = 1; p < words.size(); ++p) {
      auto it = bits.find(words[p]);
      if (it == bits.end()) continue;
      for (size_t w = 0; w < width; ++w) set[w] |= it->second[w];
    }
    if (auto it = out.index.find(words.front()); it != out.index.end())
      set[it->second / 64] |= uint64_t{1} << (it->second % 64);
    bits[words.front()] = std::move(set);
  }
  for (const auto& [head, number] : out.index) {
    (void)number;
    out.reach.emplace(head, bits[head]);
  }
  return true;
}

bool option_like(const std::string& w) { return w.empty() || w.front() == '-'; }

// The most commits a deep lineage lists: past it the questions go to git one
// by one, as without it.
inline constexpr size_t kDeepListingMost = 200000;

}  // namespace detail_lineage

Lineage build_lineage(const std::filesystem::path& mirror, std::vector<std::string> heads,
                      const std::vector<std::string>& tips) {
  Lineage out;
  std::sort(heads.begin(), heads.end());
  heads.erase(std::unique(heads.begin(), heads.end()), heads.end());
  std::vector<std::string> sorted_tips = tips;
  std::sort(sorted_tips.begin(), sorted_tips.end());
  sorted_tips.erase(std::unique(sorted_tips.begin(), sorted_tips.end()), sorted_tips.end());
  if (heads.size() < 2) {
    out.asked.emplace(std::move(heads), std::move(sorted_tips));
    return out;
  }
  // Object names only: a word that git would take for an option is refused
  // as a failed run would be.
  using detail_lineage::option_like;
  if (std::any_of(heads.begin(), heads.end(), option_like) || std::any_of(tips.begin(), tips.end(), option_like))
    return out;

  std::vector<std::string> args{"rev-list", "--parents", "--topo-order", "--reverse"};
  args.insert(args.end(), heads.begin(), heads.end());
  if (!tips.empty()) {
    args.push_back("--not");
    args.insert(args.end(), tips.begin(), tips.end());
  }
  auto listed_text = zazo::run_git(mirror, args);
  if (!listed_text) return out;
  (void)detail_lineage::number_listing(*listed_text, heads, out, nullptr, std::numeric_limits<size_t>::max());
  out.boundary.insert(tips.begin(), tips.end());
  out.asked.emplace(std::move(heads), std::move(sorted_tips));
  return out;
}

DeepLineage build_deep_lineage(const std::filesystem::path& mirror, const std::vector<std::string>& heads,
                               const std::vector<std::string>& tips) {
  DeepLineage out;
  std::vector<std::string> given = heads;
  given.insert(given.end(), tips.begin(), tips.end());
  std::sort(given.begin(), given.end());
  given.erase(std::unique(given.begin(), given.end()), given.end());
  if (given.size() < 2 || std::any_of(given.begin(), given.end(), detail_lineage::option_like)) return out;
  // The best common ancestor of them all: every given commit holds it.
  std::vector<std::string> args{"merge-base", "--octopus"};
  args.insert(args.end(), given.begin(), given.end());
  auto base = zazo::run_git(mirror, args);
  if (!base) return out;
  const std::string common(base::trim_unicode_space(*base));
  if (detail_lineage::option_like(common) || common.find_first_of(" \t\n") != std::string::npos) return out;
  args = {"rev-list", "--parents", "--topo-order", "--reverse"};
  args.insert(args.end(), given.begin(), given.end());
  args.push_back("--not");
  args.push_back(common);
  auto listed_text = zazo::run_git(mirror, args);
  if (!listed_text) return out;
  std::vector<std::string> below;
  if (!detail_lineage::number_listing(*listed_text, given, out.listed, &below, detail_lineage::kDeepListingMost)) {
    out.listed = Lineage{};
    return out;
  }
  out.below.insert(below.begin(), below.end());
  return out;
}

Ancestry deep_is_ancestor(const DeepLineage& deep, std::string_view x, std::string_view y) {
  // Looked up by the views themselves: no copy of either is made.
  const std::string_view xs = x, ys = y;
  const bool x_below = deep.below.contains(xs), y_below = deep.below.contains(ys);
  const auto xi = deep.listed.index.find(xs);
  const auto yr = deep.listed.reach.find(ys);
  // A given commit under the common ancestor is an ancestor of every given
  // commit; a listed one is under no commit of the common ancestor's past.
  if (x_below && (yr != deep.listed.reach.end() || y_below)) return x == y || yr != deep.listed.reach.end()
                                                                        ? Ancestry::yes
                                                                        : Ancestry::undecided;
  if (xi != deep.listed.index.end() && y_below) return Ancestry::no;
  if (xi != deep.listed.index.end() && yr != deep.listed.reach.end()) {
    const uint64_t i = xi->second;
    const size_t word = static_cast<size_t>(i / 64);
    if (word >= yr->second.size()) return Ancestry::undecided;
    return (yr->second[word] >> (i % 64)) & 1 ? Ancestry::yes : Ancestry::no;
  }
  return Ancestry::undecided;
}

std::shared_ptr<const Lineage> renew_lineage(TenantService& service, std::string_view repo,
                                             const std::filesystem::path& mirror, std::vector<std::string> heads,
                                             std::vector<std::string> tips) {
  std::sort(heads.begin(), heads.end());
  heads.erase(std::unique(heads.begin(), heads.end()), heads.end());
  std::sort(tips.begin(), tips.end());
  tips.erase(std::unique(tips.begin(), tips.end()), tips.end());
  const std::shared_ptr<const Lineage> kept = cached_lineage(service, repo);
  if (kept && kept->asked && kept->asked->first == heads && kept->asked->second == tips) return kept;
  Lineage fresh = build_lineage(mirror, std::move(heads), tips);
  // A lineage git did not answer is empty whatever it was asked: one kept
  // from an earlier failure stands for it.
  if (!fresh.asked && kept && !kept->asked) return kept;
  if (fresh.asked) fresh.stack_edges = std::make_shared<StackEdgesKept>();
  auto built = std::make_shared<const Lineage>(std::move(fresh));
  store_lineage(service, repo, built);
  return built;
}

Ancestry lineage_is_ancestor(const Lineage& lineage, std::string_view x, std::string_view y) {
  const std::string_view xs = x, ys = y;
  auto xi = lineage.index.find(xs);
  if (x == y && xi != lineage.index.end()) return Ancestry::yes;
  if (lineage.boundary.contains(ys) && xi != lineage.index.end()) return Ancestry::no;
  if (xi != lineage.index.end()) {
    auto yr = lineage.reach.find(ys);
    if (yr != lineage.reach.end()) {
      const uint64_t i = xi->second;
      const size_t word = static_cast<size_t>(i / 64);
      if (word >= yr->second.size()) return Ancestry::undecided;
      return (yr->second[word] >> (i % 64)) & 1 ? Ancestry::yes : Ancestry::no;
    }
  }
  return Ancestry::undecided;
}

void store_lineage(TenantService& service, std::string_view repo, std::shared_ptr<const Lineage> lineage) {
  auto cache = service.lineages.lock();
  (*cache)[std::string(repo)] = std::move(lineage);
}

std::shared_ptr<const Lineage> cached_lineage(TenantService& service, std::string_view repo) {
  auto cache = service.lineages.read();
  auto it = cache->find(repo);
  return it == cache->end() ? nullptr : it->second;
}

Ancestry cached_ancestry(TenantService& service, std::string_view repo, std::string_view x, std::string_view y) {
  auto lineage = cached_lineage(service, repo);
  if (!lineage) return Ancestry::undecided;
  return lineage_is_ancestor(*lineage, x, y);
}

Ancestry deep_ancestry(TenantService& service, std::string_view repo, const std::filesystem::path& mirror,
                       std::string_view x, std::string_view y) {
  auto lineage = cached_lineage(service, repo);
  if (!lineage || !lineage->asked) return Ancestry::undecided;
  std::shared_ptr<DeepLineageSlot> slot;
  // The slot for the same heads and tips is found by a read; a new one is
  // made only when they moved.
  {
    auto slots = service.deep_lineages.read();
    if (auto it = slots->find(std::string(repo)); it != slots->end() && it->second &&
                                                   it->second->asked == *lineage->asked)
      slot = it->second;
  }
  if (!slot) {
    auto slots = service.deep_lineages.lock();
    auto& kept = (*slots)[std::string(repo)];
    if (!kept || kept->asked != *lineage->asked) {
      kept = std::make_shared<DeepLineageSlot>();
      kept->asked = *lineage->asked;
    }
    slot = kept;
  }
  // Built once per set of heads and tips, by the first question that needs
  // it; the others wait for it (no service lock is held meanwhile).
  std::call_once(slot->built, [&] { slot->deep = build_deep_lineage(mirror, slot->asked.first, slot->asked.second); });
  return deep_is_ancestor(slot->deep, x, y);
}

}  // namespace halvorix::daemon
