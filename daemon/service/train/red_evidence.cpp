/*
 * Gathers the proof for a failing batch and turns it into blame. `red_evidence` reads the verdict
 * booked for `prefix` and pairs its failure texts with the paths each candidate changed.
 * `suspects_of_red` and `suspect_texts` both start from that pair and pass it to the core
 * attribution rules, along with a test of which paths the prefix commit holds. The entry index
 * travels through as the number of each change, so results map back to the train's entries. Absent
 * evidence passes through as an empty answer, apart from errors.
 */
#include "daemon/service/train/red_evidence.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "core/judged_checks.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/train/train_entry.hpp"
#include "store/series.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon {

namespace detail_red_evidence {

// Paths as git lists them with -z: separated by zero bytes, never quoted.
std::vector<std::string> nul_separated(std::string_view text) {
  // Empty pieces are dropped, so the zero byte that ends the last path adds nothing: "a\0b\0"
  // gives "a" and "b".
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t end = text.find('\0');
    std::string_view one = text.substr(0, end);
    if (!one.empty()) out.emplace_back(one);
    // A last piece without a zero byte has to stop here: npos + 1 wraps to 0, so the text would
    // not shrink and the loop would not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The stored run log of a check of the verdict, through its `keys` entry.
std::optional<std::string> check_log(const seam::TenantStore& store, const core::MoveVerdict& v,
                                     std::string_view check) {
  for (const auto& [name, log_key, result_key] : v.keys) {
    // The first entry with this name decides, even when its log gives nothing.
    if (name == check) return store::read_run_log(store, log_key);
  }
  return std::nullopt;
}

}  // namespace detail_red_evidence

core::TreeTest path_in_commit_tree(const std::filesystem::path& mirror, std::string commit) {
  // none: not read yet; a null set: the tree could not be listed.
  auto tree = std::make_shared<std::optional<std::shared_ptr<const std::set<std::string>>>>();
  // The cache sits behind a shared pointer, so copies of the returned test share one listing and
  // the const lambda can still fill it.
  return [mirror, commit = std::move(commit), tree](std::string_view path) {
    if (!*tree) {
      auto listed = zazo::run_git(mirror, {"ls-tree", "--full-tree", "--name-only", "-r", "-z", commit});
      // A failed listing is remembered too: the outer optional is then set but holds a null
      // pointer, so git is not run again for the next path.
      if (!listed) {
        *tree = std::shared_ptr<const std::set<std::string>>();
      } else {
        auto lines = detail_red_evidence::nul_separated(*listed);
        *tree = std::make_shared<const std::set<std::string>>(lines.begin(), lines.end());
      }
    }
    const auto& paths = **tree;
    return !paths || paths->contains(std::string(path));
  };
}

bool path_in_commit_tree(const std::filesystem::path& mirror, std::string commit, std::string_view path) {
  // The cache dies with the temporary, so each call runs git anew; keep the returned test instead
  // when asking about several paths.
  return path_in_commit_tree(mirror, std::move(commit))(path);
}

Result<std::optional<RedEvidence>> red_evidence(TenantService& service, std::string_view repo,
                                                const std::filesystem::path& mirror, std::string_view prefix,
                                                std::string_view train_key, const std::vector<RedCandidate>& candidates) {
  const seam::TenantStore store = service.tenant_store();
  HX_ASSIGN(std::optional<core::MoveVerdict> verdict, read_verdict(store, repo, prefix, train_key));
  // A missing verdict and one that does not count as red are ordinary answers, not errors.
  if (!verdict || !core::counts_as_red_verdict(*verdict)) return std::optional<RedEvidence>{};
  RedEvidence evidence;
  evidence.failures = core::red_check_texts(
      verdict->checks, [&](std::string_view check) { return detail_red_evidence::check_log(store, *verdict, check); });
  if (evidence.failures.empty()) return std::optional<RedEvidence>{};
  for (const RedCandidate& c : candidates) {
    // Diffing against the prefix before the change keeps paths of earlier changes in the batch out
    // of its list. One failed diff ends the whole call, so partial lists are not judged.
    HX_ASSIGN(std::string listed, zazo::run_git(mirror, {"diff", "--name-only", "-z", c.base, c.head}));
    evidence.touched.push_back(core::PathCandidate{c.entry, detail_red_evidence::nul_separated(listed)});
  }
  return std::optional<RedEvidence>(std::move(evidence));
}

Result<std::optional<std::set<size_t>>> suspects_of_red(TenantService& service, std::string_view repo,
                                                        const std::filesystem::path& mirror, std::string_view prefix,
                                                        std::string_view train_key,
                                                        const std::vector<RedCandidate>& candidates) {
  HX_ASSIGN(std::optional<RedEvidence> evidence, red_evidence(service, repo, mirror, prefix, train_key, candidates));
  if (!evidence) return std::optional<std::set<size_t>>{};
  auto named = core::changes_named_by_texts(evidence->failures, evidence->touched,
                                            path_in_commit_tree(mirror, std::string(prefix)));
  // None means nobody could be singled out, which callers can tell apart from a set.
  if (!named) return std::optional<std::set<size_t>>{};
  return std::optional<std::set<size_t>>(std::set<size_t>(named->begin(), named->end()));
}

Result<std::map<size_t, std::string>> suspect_texts(TenantService& service, std::string_view repo,
                                                    const std::filesystem::path& mirror, std::string_view prefix,
                                                    std::string_view train_key,
                                                    const std::vector<RedCandidate>& candidates,
                                                    const std::vector<TrainEntry>& entries, bool screened) {
  HX_ASSIGN(std::optional<RedEvidence> evidence, red_evidence(service, repo, mirror, prefix, train_key, candidates));
  std::map<size_t, std::string> out;
  if (!evidence) return out;
  const auto per_entry = core::paths_named_per_change(evidence->failures, evidence->touched,
                                                      path_in_commit_tree(mirror, std::string(prefix)));
  const seam::TenantStore store = service.tenant_store();
  for (const auto& [number, paths] : per_entry) {
    const auto entry = static_cast<size_t>(number);
    const bool candidate = std::any_of(candidates.begin(), candidates.end(),
                                       [&](const RedCandidate& c) { return c.entry == entry; });
    // `entry` indexes `entries` next, so with 5 entries an index of 5 is dropped here.
    if (!candidate || entry >= entries.size()) continue;
    const TrainEntry& e = entries[entry];
    if (screened) {
      if (e.prioritized) continue;
    } else {
      auto own = read_head_state(store, repo, e.head);
      // A green verdict clears the entry only under the same train key; a missing, unreadable or
      // differently keyed one leaves it a suspect.
      if (own && *own && (*own)->config == train_key && (*own)->green) continue;
    }
    out[entry] = fmt::format("the failing batch names {}, which only this PR changes", core::joined(paths, ", "));
  }
  return out;
}

}  // namespace halvorix::daemon
