#include "daemon/service/judging/branch_file_at.hpp"

#include <array>
#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "base/text.hpp"
#include "bound/guarded.hpp"
#include "config/branch_load.hpp"
#include "config/branch_queries.hpp"
#include "daemon/service/judging/read_ahead.hpp"
#include "core/error_records.hpp"
#include "zazo/git_process.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/object_names.hpp"
#include "zazo/zazo_text.hpp"

namespace halvorix::daemon {

namespace detail_branch_file_at {

using Found = std::optional<std::pair<std::string, std::string>>;

// One git per path: the show, and the listing that tells an absent file from
// one that cannot be shown.
Result<Found> text_path_by_path(const std::filesystem::path& mirror, std::string_view revision,
                                const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    HX_ASSIGN(std::optional<std::string> text, zazo::git_show_file_if_present(mirror, revision, path));
    if (text) return Found(std::pair{path, std::move(*text)});
  }
  return Found();
}

// What a commit holds never changes: the branch file found at a commit id is
// kept, so a commit judged again (or the target's rules read at the same tip
// for the next change) costs no git. Bounded; emptied when full.
using FoundKey = std::tuple<std::string, std::string, std::string>;  // (mirror, commit, branch)
struct FoundCache {
  std::map<FoundKey, Found> by_key;
  // What the latest batch read ahead for each mirror, until its next batch:
  // a step's files stay there for its judging however many it reads.
  std::map<std::string, std::map<FoundKey, Found>> read_ahead;
  // What the latest read ahead of each mirror was asked, when it then held
  // every file asked for: the same ask again finds them all there.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> asked_whole;
};
constexpr size_t kFoundCacheSize = 512;
bound::Guarded<FoundCache>& found_cache() {
  static auto* cache = new bound::Guarded<FoundCache>(65535);
  return *cache;
}

// One record of a `cat-file --batch` answer: the object's type and bytes,
// or none for a name that is missing.
struct BatchObject {
  std::string id;
  std::string type;
  std::string bytes;
};
std::optional<std::vector<std::optional<BatchObject>>> read_batch_objects(std::string_view out,
                                                                          const std::vector<std::string>& asked) {
  std::vector<std::optional<BatchObject>> records;
  size_t pos = 0;
  for (const std::string& name : asked) {
    const size_t nl = out.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    const std::string_view header = out.substr(pos, nl - pos);
    pos = nl + 1;
    if (header == name + " missing" || header == name + " ambiguous") {
      records.emplace_back();
      continue;
    }
    const size_t sp1 = header.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : header.find(' ', sp1 + 1);
    if (sp1 == 0 || sp2 == std::string_view::npos) return std::nullopt;
    uint64_t size = 0;
    const std::string_view digits = header.substr(sp2 + 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos || digits.size() > 18)
      return std::nullopt;
    for (char c : digits) size = size * 10 + uint64_t(c - '0');
    if (out.size() - pos < size + 1 || out[pos + size] != '\n') return std::nullopt;
    records.emplace_back(BatchObject{std::string(header.substr(0, sp1)), std::string(header.substr(sp1 + 1, sp2 - sp1 - 1)),
                                     std::string(out.substr(pos, size))});
    pos += size + 1;
  }
  if (pos != out.size()) return std::nullopt;
  return records;
}

// The names of a raw tree object's entries, each followed by an object id of
// `id_bytes` bytes.
std::set<std::string> tree_names(std::string_view tree, size_t id_bytes) {
  std::set<std::string> names;
  size_t pos = 0;
  while (pos < tree.size()) {
    const size_t sp = tree.find(' ', pos);
    const size_t nul = sp == std::string_view::npos ? sp : tree.find('\0', sp);
    if (nul == std::string_view::npos) break;
    names.emplace(tree.substr(sp + 1, nul - sp - 1));
    pos = nul + 1 + id_bytes;
  }
  return names;
}

// What a `cat-file --batch` is asked for one revision: every candidate path,
// the `.ci` folder and the revision's tree.
std::vector<std::string> batch_names(std::string_view revision, const std::vector<std::string>& paths) {
  std::vector<std::string> asked;
  for (const std::string& p : paths) asked.push_back(fmt::format("{}:{}", revision, p));
  asked.push_back(fmt::format("{}:.ci", revision));
  asked.push_back(fmt::format("{}^{{tree}}", revision));
  return asked;
}

// The file found from the records of `batch_names`. None when they cannot
// settle it (a bad revision, a file listed but not readable as a blob): the
// caller then reads path by path, which gives the exact answer or failure.
std::optional<Found> settle_batch(const std::vector<std::optional<BatchObject>>& records, size_t first,
                                  const std::vector<std::string>& paths) {
  if (!records[first + paths.size() + 1]) return std::nullopt;  // no such revision: the path-by-path read says so
  const auto& ci = records[first + paths.size()];
  if (ci && ci->type != "tree") return std::nullopt;
  const std::set<std::string> listed = ci ? tree_names(ci->bytes, ci->id.size() / 2) : std::set<std::string>{};
  for (size_t i = 0; i < paths.size(); ++i) {
    const auto& got = records[first + i];
    if (got) {
      if (got->type != "blob") return std::nullopt;
      return Found(std::pair{paths[i], std::string(zazo::trim_zazo_text_end(zazo::lossy_text(got->bytes)))});
    }
    // Missing: absent when the `.ci` folder does not list it; a nested path
    // or a listed file that cannot be read is left to the slow read.
    const std::string_view rest = std::string_view(paths[i]).substr(4);
    if (rest.find('/') != std::string_view::npos || listed.contains(std::string(rest))) return std::nullopt;
  }
  return Found();
}

// The records of one `cat-file --batch` for the names, none when git fails
// or gives an odd answer.
std::optional<std::vector<std::optional<BatchObject>>> batch_records(const std::filesystem::path& mirror,
                                                                     const std::vector<std::string>& asked) {
  std::string input;
  for (const std::string& a : asked) input += a + "\n";
  auto run = zazo::spawn_git(mirror, {"cat-file", "--batch"}, {}, std::string_view(input));
  if (!run || !run->success()) return std::nullopt;
  return read_batch_objects(run->out, asked);
}

// Every candidate path, the `.ci` folder and the revision's tree in one
// `cat-file --batch`; none when the batch cannot settle it.
std::optional<Found> text_in_one_batch(const std::filesystem::path& mirror, std::string_view revision,
                                       const std::vector<std::string>& paths) {
  auto records = batch_records(mirror, batch_names(revision, paths));
  if (!records) return std::nullopt;
  return settle_batch(*records, 0, paths);
}

std::vector<std::string> candidate_paths(std::string_view branch) {
  return {fmt::format(".ci/{}.yaml", branch), std::string(".ci/default.yaml")};
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The merge base of two commits named by their full ids never changes: kept
// by the pair once git said it (bounded; emptied when full).
constexpr size_t kBasesKept = 4096;
bound::Guarded<std::map<std::pair<std::string, std::string>, std::string>>& kept_bases() {
  static auto* kept = new bound::Guarded<std::map<std::pair<std::string, std::string>, std::string>>(65535);
  return *kept;
}

Result<std::string> merge_base_of(const std::filesystem::path& mirror, const std::string& a, const std::string& b) {
  const bool keep = base::is_full_hex_id(a) && base::is_full_hex_id(b);
  if (keep) {
    auto kept = kept_bases().lock();
    if (auto it = kept->find({a, b}); it != kept->end()) return it->second;
  }
  HX_ASSIGN(std::string base, zazo::run_git(mirror, {"merge-base", a, b}));
  if (keep && base::is_full_hex_id(zazo::trim_zazo_text(base))) {
    auto kept = kept_bases().lock();
    if (kept->size() >= kBasesKept) kept->clear();
    kept->insert_or_assign({a, b}, base);
  }
  return base;
}

}  // namespace detail_branch_file_at

Result<std::optional<std::pair<std::string, std::string>>> branch_file_text_at(const std::filesystem::path& mirror,
                                                                               std::string_view revision,
                                                                               std::string_view branch) {
  using namespace detail_branch_file_at;
  const std::vector<std::string> paths = candidate_paths(branch);
  if (has_line_break(revision) || has_line_break(branch)) return text_path_by_path(mirror, revision, paths);
  const bool keep = base::is_full_hex_id(revision);
  const auto key = std::make_tuple(mirror.string(), std::string(revision), std::string(branch));
  if (keep) {
    auto cache = found_cache().lock();
    if (auto it = cache->by_key.find(key); it != cache->by_key.end()) return it->second;
    if (auto ahead = cache->read_ahead.find(mirror.string()); ahead != cache->read_ahead.end())
      if (auto it = ahead->second.find(key); it != ahead->second.end()) return it->second;
  }
  std::optional<Found> found = text_in_one_batch(mirror, revision, paths);
  if (!found) {
    HX_ASSIGN(Found slow, text_path_by_path(mirror, revision, paths));
    found = std::move(slow);
  }
  if (keep) {
    auto cache = found_cache().lock();
    if (cache->by_key.size() >= kFoundCacheSize) cache->by_key.clear();
    cache->by_key.insert_or_assign(key, *found);
  }
  return std::move(*found);
}

void keep_branch_files_at(const std::filesystem::path& mirror, std::string_view revision,
                          const std::vector<std::string>& branches) {
  using namespace detail_branch_file_at;
  if (!base::is_full_hex_id(revision)) return;
  const std::string mirror_text = mirror.string();
  std::vector<FoundKey> keys;
  std::vector<std::vector<std::string>> paths_of;
  std::vector<std::string> asked;
  {
    auto cache = found_cache().lock();
    const auto ahead = cache->read_ahead.find(mirror_text);
    for (const std::string& branch : branches) {
      if (has_line_break(branch)) continue;
      FoundKey key{mirror_text, std::string(revision), branch};
      if (cache->by_key.contains(key) || std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
      if (ahead != cache->read_ahead.end() && ahead->second.contains(key)) continue;
      std::vector<std::string> paths = candidate_paths(branch);
      for (std::string& name : batch_names(revision, paths)) asked.push_back(std::move(name));
      paths_of.push_back(std::move(paths));
      keys.push_back(std::move(key));
    }
  }
  // One for one is what `branch_file_text_at` reads anyway.
  if (keys.size() < 2) return;
  auto records = batch_records(mirror, asked);
  if (!records) return;
  auto cache = found_cache().lock();
  size_t first = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (auto found = settle_batch(*records, first, paths_of[i])) {
      if (cache->by_key.size() >= kFoundCacheSize) cache->by_key.clear();
      cache->by_key.insert_or_assign(keys[i], std::move(*found));
    }
    first += paths_of[i].size() + 2;
  }
}

Result<LoadedBranchFile> load_branch_file_at(const std::filesystem::path& mirror, std::string_view branch,
                                             std::string_view repo, std::string_view revision, std::string_view label,
                                             const config::Event& event) {
  HX_ASSIGN(auto found, branch_file_text_at(mirror, revision, branch));
  if (!found)
    return core::fail_with(core::Config{fmt::format("{} has no .ci/{}.yaml and no .ci/{}.yaml", repo, branch, "default")});
  auto parsed = config::parse_branch_file(found->second);
  if (!parsed)
    return core::fail_with(core::Config{fmt::format("{}: {}", found->first, parsed.error().to_string())});
  LoadedBranchFile out;
  out.where = fmt::format("{}:{}", label, found->first);
  out.path = std::move(found->first);
  out.text = std::move(found->second);
  out.file = config::branch_file_for_event(*parsed, event);
  return out;
}

std::optional<std::pair<std::string, std::string>> branch_file_parse_error_at(const std::filesystem::path& mirror,
                                                                              std::string_view revision,
                                                                              std::string_view branch) {
  auto report = [](const std::string& path, const std::string& text) -> std::optional<std::pair<std::string, std::string>> {
    auto parsed = config::parse_branch_file(text);
    if (parsed) return std::nullopt;
    return std::pair{path, fmt::format("your {} doesn't parse: {}", path, parsed.error().to_string())};
  };
  if (auto found = branch_file_text_at(mirror, revision, branch)) {
    if (!*found) return std::nullopt;
    return report((*found)->first, (*found)->second);
  }
  // A file there that git cannot show is passed over for the next one.
  for (const std::string& path : {fmt::format(".ci/{}.yaml", branch), std::string(".ci/default.yaml")}) {
    std::optional<std::string> text = zazo::git_show_file(mirror, revision, path);
    if (!text) continue;
    return report(path, *text);
  }
  return std::nullopt;
}

void read_branch_files_ahead(const std::filesystem::path& mirror,
                             const std::vector<std::pair<std::string, std::string>>& wanted) {
  using namespace detail_branch_file_at;
  std::map<FoundKey, Found> ahead;
  std::vector<std::pair<std::string, std::vector<std::string>>> asked_for;  // (revision, branch) in batch order
  std::vector<FoundKey> keys;
  std::vector<std::string> asked;
  const std::string mirror_text = mirror.string();
  {
    auto cache = found_cache().lock();
    // Asked as the last time, which kept all it was asked: nothing changes.
    if (auto last = cache->asked_whole.find(mirror_text); last != cache->asked_whole.end() && last->second == wanted)
      return;
    cache->asked_whole.erase(mirror_text);
    const auto before = cache->read_ahead.find(mirror_text);
    // The (revision, branch) pairs looked at: the mirror is the same for all.
    std::set<std::pair<std::string_view, std::string_view>> seen;
    std::vector<std::map<FoundKey, Found>::iterator> stays;
    // Kept already by revision: held by this read ahead too, so that it holds
    // every file it was asked for.
    std::vector<std::pair<FoundKey, Found>> kept;
    for (const auto& [revision, branch] : wanted) {
      if (!base::is_full_hex_id(revision) || has_line_break(branch)) continue;
      if (!seen.emplace(revision, branch).second) continue;
      FoundKey key{mirror_text, revision, branch};
      // Read by the last read ahead and wanted again: it stays.
      if (before != cache->read_ahead.end())
        if (auto it = before->second.find(key); it != before->second.end()) {
          stays.push_back(it);
          continue;
        }
      if (auto it = cache->by_key.find(key); it != cache->by_key.end()) {
        kept.emplace_back(std::move(key), it->second);
        continue;
      }
      std::vector<std::string> paths = candidate_paths(branch);
      for (std::string& name : batch_names(revision, paths)) asked.push_back(std::move(name));
      asked_for.emplace_back(revision, std::move(paths));
      keys.push_back(std::move(key));
    }
    if (keys.empty()) {
      // Nothing to ask: the files that stay move over to this read ahead,
      // which takes the last one's place at once. When all of the last one
      // stays, it is this one as it stands.
      if (!(before != cache->read_ahead.end() && stays.size() == before->second.size() && kept.empty())) {
        for (auto it : stays) ahead.insert(before->second.extract(it));
        for (auto& [key, found] : kept) ahead.insert_or_assign(std::move(key), std::move(found));
        keep_read_ahead(cache->read_ahead, mirror_text, std::move(ahead));
      }
      cache->asked_whole[mirror_text] = wanted;
      return;
    }
    for (auto it : stays) ahead.insert(*it);
    for (auto& [key, found] : kept) ahead.insert_or_assign(std::move(key), std::move(found));
  }
  // One record per name, whatever the revision: the answers are each
  // revision's own batch's, read from one git.
  bool whole = false;
  if (auto records = batch_records(mirror, asked)) {
    whole = true;
    size_t first = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::vector<std::string>& paths = asked_for[i].second;
      if (auto found = settle_batch(*records, first, paths)) ahead.emplace(keys[i], std::move(*found));
      else whole = false;
      first += paths.size() + 2;
    }
  }
  auto cache = found_cache().lock();
  keep_read_ahead(cache->read_ahead, mirror_text, std::move(ahead));
  if (whole) cache->asked_whole[mirror_text] = wanted;
  else cache->asked_whole.erase(mirror_text);
}

Result<std::string> cached_merge_base(const std::filesystem::path& mirror, const std::string& tip,
                                      const std::string& head) {
  return detail_branch_file_at::merge_base_of(mirror, tip, head);
}

void keep_merge_bases(const std::vector<std::array<std::string, 3>>& known) {
  using namespace detail_branch_file_at;
  auto kept = kept_bases().lock();
  for (const auto& [a, b, base] : known) {
    if (!base::is_full_hex_id(a) || !base::is_full_hex_id(b) || !base::is_full_hex_id(base)) continue;
    if (kept->size() >= kBasesKept) kept->clear();
    kept->insert_or_assign({a, b}, base);
  }
}

Result<std::string> cached_fork_point(const std::filesystem::path& mirror, const std::string& tip,
                                      const std::string& base, const std::string& head) {
  using namespace detail_branch_file_at;
  if (!base::is_full_hex_id(tip) || !base::is_full_hex_id(base) || !base::is_full_hex_id(head))
    return fail("a fork point takes three commit ids");
  // Kept beside the pairs' bases under a key no pair has.
  const std::pair<std::string, std::string> key{tip, base + "+" + head};
  {
    auto kept = kept_bases().lock();
    if (auto it = kept->find(key); it != kept->end()) return it->second;
  }
  HX_ASSIGN(std::string found, zazo::run_git(mirror, {"merge-base", tip, base, head}));
  if (base::is_full_hex_id(zazo::trim_zazo_text(found))) {
    auto kept = kept_bases().lock();
    if (kept->size() >= kBasesKept) kept->clear();
    kept->insert_or_assign(key, found);
  }
  return found;
}

std::optional<bool> kept_is_ancestor(const std::string& a, const std::string& b) {
  using namespace detail_branch_file_at;
  if (!base::is_full_hex_id(a) || !base::is_full_hex_id(b)) return std::nullopt;
  auto kept = kept_bases().lock();
  auto it = kept->find({a, b});
  if (it == kept->end()) return std::nullopt;
  return zazo::trim_zazo_text(it->second) == a;
}

LoadedBranchFile rules_at_merge_base(const std::filesystem::path& mirror, LoadedBranchFile loaded,
                                     std::string_view branch, std::string_view repo, std::string_view target,
                                     std::string_view change, std::string_view revision, const config::Event& event,
                                     const std::optional<std::string>& known_tip) {
  if (revision != target) return loaded;
  // The target's tip by the same names rev-parse would try, asked in one batch.
  Result<std::string> tip = known_tip ? Result<std::string>(*known_tip) : zazo::resolve_name(mirror, target);
  if (!tip) tip = zazo::run_git(mirror, {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/HEAD^{commit}"});
  if (!tip || tip->empty()) return loaded;
  auto base = detail_branch_file_at::merge_base_of(mirror, *tip, std::string(change));
  if (!base || base->empty() || *base == *tip) return loaded;
  auto again = load_branch_file_at(mirror, branch, repo, *base, fmt::format("{}@{}", target, base->substr(0, 10)), event);
  if (!again || again->path != loaded.path) return loaded;
  return std::move(*again);
}

}  // namespace halvorix::daemon
