/*
 * Works out how a conflicting file can be settled and puts into words what a merge policy did to
 * it. Before an attempt, the repo file and merge attributes read at a commit go into a
 * `SettleContext`, which gives the class of a path, the time its rules may need and the files
 * nothing takes. Afterwards the `how` text kept with each settled path is turned into notes, lists
 * of dropped files and an event. Functions that read the conflict table hold its lock just for the
 * read and return copies.
 */
#include "daemon/service/conflicts/settled_files.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "config/repo_settle.hpp"
#include "core/text_helpers.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/service/service.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon::conflicts {

namespace detail_settled_files {

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// The rest of a merge-policy how, trimmed; none for another how.
std::optional<std::string> policy_rest(std::string_view how) {
  // 12 is the length of "merge_policy": "merge_policy union" gives "union", and the bare word
  // gives an empty text, not none.
  if (!how.starts_with("merge_policy")) return std::nullopt;
  return trimmed(how.substr(12));
}

}  // namespace detail_settled_files

// Finds the `merge` attribute of each path as it stands in the commit. A path without a named
// driver still gets a key, with no value, so a caller can tell it from a path that was not asked.
Result<std::map<std::string, std::optional<std::string>>> merge_attrs_at_commit(
    const std::filesystem::path& mirror, std::string_view commit, const std::vector<std::string>& paths) {
  std::map<std::string, std::optional<std::string>> out;
  if (paths.empty()) return out;
  // The mirror is bare: the commit's tree is read into an index of our own
  // and the attribute asked of it, every path in one run.
  static std::atomic<uint64_t> serial{0};
  // Process id and counter keep the index files of parallel calls and processes apart; a shared
  // one would mix two trees.
  const std::filesystem::path index =
      std::filesystem::temp_directory_path() / fmt::format("halvorix-attr-{}-{}.index", ::getpid(), ++serial);
  const zazo::EnvPairs env{{"GIT_INDEX_FILE", index.string()}};
  std::string input;
  for (const std::string& p : paths) {
    input += p;
    input.push_back('\0');
  }
  // Wrapped in a lambda so that a failed `read-tree` also comes back here and the index file is
  // removed whether or not git succeeded.
  Result<zazo::GitExit> said = [&]() -> Result<zazo::GitExit> {
    HX_TRY(zazo::run_git_env(mirror, {"read-tree", std::string(commit)}, env));
    return zazo::spawn_git(mirror, {"check-attr", "--cached", "-z", "--stdin", "merge"}, env, input);
  }();
  std::error_code ec;
  std::filesystem::remove(index, ec);
  if (!said) return fail(std::move(said.error()));
  if (!said->success()) return fail("git check-attr: {}", base::trim_unicode_space(said->err));
  // "{path}\0merge\0{value}\0" a path.
  const std::string& text = said->out;
  size_t at = 0;
  std::vector<std::string_view> fields;
  while (at < text.size()) {
    const size_t end = text.find('\0', at);
    if (end == std::string::npos) break;
    fields.emplace_back(std::string_view(text).substr(at, end - at));
    at = end + 1;
  }
  // Fields come in threes: "a.txt", "merge", "union" stores a.txt with union. An incomplete last
  // group is left out.
  for (size_t i = 0; i + 2 < fields.size(); i += 3) {
    std::string value = detail_settled_files::trimmed(fields[i + 2]);
    std::optional<std::string> named;
    // `set`, `unset` and `unspecified` are git's own answers for an attribute without a named
    // driver, so they become no value.
    if (value != "unset" && value != "unspecified" && value != "set" && !value.empty()) named = std::move(value);
    out.insert_or_assign(std::string(fields[i]), std::move(named));
  }
  return out;
}

std::shared_ptr<const config::RepoFile> repo_file_at_commit(const std::filesystem::path& mirror,
                                                            std::string_view commit) {
  std::optional<std::string> text;
  // `git show` fails when the commit lacks the file; the text then stays absent and that is no
  // error here.
  if (auto shown = zazo::run_git(mirror, {"show", fmt::format("{}:.ci/repo.yaml", commit)})) text = *shown;
  return std::make_shared<const config::RepoFile>(config::read_repo_file_or_defaults(text).file);
}

// Asks git once for all the given paths, then answers from that map. Copies of the lookup share
// the map, which is const and so needs no lock. If the first run failed the map is empty, and each
// lookup runs git by itself.
zazo::MergeAttrLookup merge_attr_at(std::filesystem::path mirror, std::string commit,
                                    const std::vector<std::string>& paths) {
  auto known = std::make_shared<const std::map<std::string, std::optional<std::string>>>(
      merge_attrs_at_commit(mirror, commit, paths).value_or(std::map<std::string, std::optional<std::string>>{}));
  return [mirror = std::move(mirror), commit = std::move(commit),
          known = std::move(known)](const std::string& path) -> std::optional<std::string> {
    if (auto it = known->find(path); it != known->end()) return it->second;
    // A path not asked up front costs a git run each time, as its answer is not kept; a failed run
    // reads as no attribute.
    auto one = merge_attrs_at_commit(mirror, commit, {path});
    if (!one) return std::nullopt;
    auto it = one->find(path);
    return it == one->end() ? std::nullopt : it->second;
  };
}

uint8_t rule_class(const SettleContext& ctx, const std::string& path) {
  auto classify = config::repo_file_classifier(ctx.file, ctx.one_shot, ctx.merge_attr);
  return static_cast<uint8_t>(classify(path));
}

std::optional<uint64_t> file_allowance(const SettleContext& ctx, const std::string& path) {
  const uint8_t c = rule_class(ctx, path);
  // A class 5 path takes its time from the declared driver its attribute names, a class 1 path
  // from the regenerate entry that matches it. Other classes, or a driver the repo file lacks,
  // give none.
  if (c == 5 && ctx.merge_attr) {
    if (auto name = ctx.merge_attr(path)) {
      auto it = ctx.file->merge_drivers.find(*name);
      if (it != ctx.file->merge_drivers.end()) return it->second.timeout_secs;
    }
  }
  if (c == 1)
    if (auto entry = config::regenerate_for_path(*ctx.file, path)) return entry->timeout_secs;
  return std::nullopt;
}

uint64_t regen_allowance(const SettleContext& ctx, const std::vector<std::string>& files) {
  uint64_t sum = 0, largest = 0;
  for (const std::string& f : files)
    if (auto secs = file_allowance(ctx, f)) {
      sum += *secs;
      largest = std::max(largest, *secs);
    }
  // Files of 60 s and 100 s give 2 * (160 + 100) = 520 s. With no timeout among the files the
  // result is 0, which leaves the attempt limit as it is.
  return 2 * (sum + largest);
}

std::vector<std::string> no_rule_files(const std::vector<std::string>& files, const std::vector<std::string>& created,
                                       const SettleContext& ctx, const zazo::MergeDrivers& drivers) {
  std::vector<std::string> out;
  auto classify = config::repo_file_classifier(ctx.file, ctx.one_shot, ctx.merge_attr);
  for (const std::string& f : files) {
    if (classify(f) != zazo::SettleClass::Unruled) continue;
    // A built-in driver can still take a file without a rule, unless both sides created it: then
    // the merge base holds no version for the driver to start from.
    const bool builtin = zazo::first_dyn_match(drivers, f) != nullptr;
    const bool both_created = std::find(created.begin(), created.end(), f) != created.end();
    if (!builtin || both_created) out.push_back(f);
  }
  return out;
}

std::optional<std::string> how_text(std::string_view how, std::string_view target, std::string_view from) {
  auto rest = detail_settled_files::policy_rest(how);
  if (!rest) return std::nullopt;
  if (*rest == "union") return "kept both sides' lines";
  // `target` keeps the target's side and drops the branch's hunks; `ours` means the branch, so
  // there the target's hunks go.
  if (*rest == "target") return fmt::format("took {}'s side ({}'s hunks dropped)", target, from);
  if (*rest == "ours") return fmt::format("kept {}'s side ({}'s hunks dropped)", from, target);
  if (rest->starts_with("driver ")) return fmt::format("merged by the repo's {}", *rest);
  return *rest;
}

std::optional<std::string> settled_note(ConflictTable& table, std::string_view repo, std::string_view from,
                                        std::string_view head) {
  std::vector<std::string> lines;
  {
    auto entries = table.entries.lock();
    auto it = entries->find({std::string(repo), std::string(from)});
    if (it == entries->end() || it->second.head != head) return std::nullopt;
    // Files settled without a merge policy yield no line. With main as target and fix as branch, a
    // union on a.md and `target` on b.txt read "kept both sides' lines of a.md; took main's side
    // (fix's hunks dropped) of b.txt".
    for (const auto& [path, how] : it->second.settled)
      if (auto text = how_text(how, it->second.to, from)) lines.push_back(fmt::format("{} of {}", *text, path));
  }
  if (lines.empty()) return std::nullopt;
  return fmt::format("Halvorix settled: {}", core::joined(lines, "; "));
}

std::vector<std::string> policy_dropped_files(const SettledList& settled) {
  std::vector<std::string> out;
  for (const auto& [path, how] : settled) {
    auto rest = detail_settled_files::policy_rest(how);
    if (rest && (*rest == "target" || *rest == "ours")) out.push_back(path);
  }
  return out;
}

bool dropped_hunks(ConflictTable& table, std::string_view repo, std::string_view from, std::string_view head) {
  auto entries = table.entries.lock();
  auto it = entries->find({std::string(repo), std::string(from)});
  return it != entries->end() && it->second.head == head && !policy_dropped_files(it->second.settled).empty();
}

void announce_policy_settled(TenantService& service, std::string_view repo, std::string_view from,
                             std::string_view head, std::string_view commit, std::optional<uint64_t> change,
                             std::string_view author, std::string_view note) {
  ConflictTable& table = *service.conflict_table;
  // `insert` tells whether the commit is new, so test and record are one step under the lock and a
  // repeated call for the same commit publishes nothing.
  if (!table.settled_announcements.lock()->insert(std::string(commit)).second) return;
  nlohmann::json files = nlohmann::json::array();
  {
    auto entries = table.entries.lock();
    auto it = entries->find({std::string(repo), std::string(from)});
    if (it != entries->end())
      for (const auto& [path, how] : it->second.settled)
        if (auto text = how_text(how, it->second.to, from)) files.push_back({{"file", path}, {"how", *text}});
  }
  nlohmann::json data = {{"author", std::string(author)}, {"head", std::string(head)},
                         {"commit", std::string(commit)}, {"files", std::move(files)}};
  events::publish_event(service, "policy_settled", repo, from, "settled", note, change, std::move(data));
}

std::optional<std::string> resolved_commit(ConflictTable& table, std::string_view repo, std::string_view from,
                                           std::string_view head, std::string_view onto) {
  auto entries = table.entries.lock();
  auto it = entries->find({std::string(repo), std::string(from)});
  // A merge counts only for the pair it was made from: once the target's tip moves, the same head
  // has no resolved commit here.
  if (it == entries->end() || it->second.head != head || it->second.onto != onto) return std::nullopt;
  if (const auto* r = std::get_if<Resolved>(&it->second.attempt)) return r->commit;
  return std::nullopt;
}

std::vector<StalledRow> stalled_attempts(ConflictTable& table, uint64_t now) {
  std::vector<StalledRow> out;
  auto entries = table.entries.lock();
  for (const auto& [key, e] : *entries) {
    // A start later than `now` counts as 0 s, since the unsigned subtraction would wrap.
    const uint64_t secs = now > e.since ? now - e.since : 0;
    const std::string head = e.head.substr(0, 7);
    // Asked first because a timed-out attempt is stored as `Failed`, which the test below would
    // miss. Untried and running attempts are listed from 120 s on.
    if (e.timed_out) {
      out.push_back({key.first, key.second,
                     fmt::format("the attempt on {} was given up after {} s and handed on", head, secs)});
    } else if ((std::holds_alternative<Untried>(e.attempt) || std::holds_alternative<Running>(e.attempt)) &&
               secs >= 120) {
      out.push_back({key.first, key.second,
                     fmt::format("the attempt on {} has been {} for {} s", head, attempt_word(e.attempt), secs)});
    }
  }
  return out;
}

std::vector<std::pair<BranchKey, std::pair<uint64_t, std::string>>> person_wait_rows(ConflictTable& table) {
  auto waits = table.person_waits.lock();
  // The rows are copied before the lock goes, so the caller can read them without it.
  return {waits->begin(), waits->end()};
}

}  // namespace halvorix::daemon::conflicts
