#include "daemon/service/judging/judged_commit.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include <fmt/core.h>

#include "base/text.hpp"
#include "bound/guarded.hpp"
#include "config/branch_load.hpp"
#include "config/branch_queries.hpp"
#include "core/error_records.hpp"
#include "core/text_helpers.hpp"
#include "core/work_item.hpp"
#include "config/ci_gate.hpp"
#include "daemon/ci_approvals.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/judging/branch_file_at.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/judging/move_placement.hpp"
#include "daemon/service/judging/read_ahead.hpp"
#include "daemon/service/judging/run_keys.hpp"
#include "daemon/service/judging/verdict_leg.hpp"
#include "exec/capability_probe.hpp"
#include "zazo/diff_batch.hpp"
#include "zazo/git_process.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/object_names.hpp"

namespace halvorix::daemon {

namespace detail_judged_commit {

// The program's own identity and date for the commits it makes.
const zazo::EnvPairs kFixedIdentity{
    {"GIT_AUTHOR_NAME", "halvorix"},     {"GIT_AUTHOR_EMAIL", "halvorix@localhost"},
    {"GIT_COMMITTER_NAME", "halvorix"},  {"GIT_COMMITTER_EMAIL", "halvorix@localhost"},
    {"GIT_AUTHOR_DATE", "@0 +0000"},     {"GIT_COMMITTER_DATE", "@0 +0000"}};

Result<std::string> git_out(const std::filesystem::path& dir, const std::vector<std::string>& args,
                            const zazo::EnvPairs& env = {}) {
  return zazo::run_git_env(dir, args, env);
}

std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\0', at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) out.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// What two commits are to each other never changes: whether the target's
// commit is in the head's history, and the paths between them, kept for
// pairs of commit ids already read (bounded; emptied when full), so a change
// judged again on the same target costs no git for them.
struct PairFacts {
  std::optional<bool> contains;
  std::optional<std::string> changed;  // `diff --name-only -z`
};
using PairKey = std::tuple<std::string, std::string, std::string>;  // (mirror, to, head)
struct PairCache {
  std::map<PairKey, PairFacts> by_key;
  // The paths the latest read ahead found for each mirror, until its next.
  std::map<std::string, std::map<PairKey, std::string>> changed_ahead;
  // What the latest read ahead of each mirror was asked, when it then held
  // the paths of every pair asked for: the same ask again finds them there.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> asked_whole;
};
constexpr size_t kPairCacheSize = 512;
bound::Guarded<PairCache>& pair_cache() {
  static auto* cache = new bound::Guarded<PairCache>(65535);
  return *cache;
}

std::optional<std::tuple<std::string, std::string, std::string>> pair_key(const std::filesystem::path& mirror,
                                                                         std::string_view to, std::string_view head) {
  if (!base::is_full_hex_id(to) || !base::is_full_hex_id(head)) return std::nullopt;
  return std::make_tuple(mirror.string(), std::string(to), std::string(head));
}

PairFacts kept_pair(const std::filesystem::path& mirror, std::string_view to, std::string_view head) {
  const auto key = pair_key(mirror, to, head);
  if (!key) return {};
  auto cache = pair_cache().lock();
  auto it = cache->by_key.find(*key);
  PairFacts facts = it == cache->by_key.end() ? PairFacts{} : it->second;
  if (!facts.changed)
    if (auto ahead = cache->changed_ahead.find(mirror.string()); ahead != cache->changed_ahead.end())
      if (auto at = ahead->second.find(*key); at != ahead->second.end()) facts.changed = at->second;
  return facts;
}

void keep_pair(const std::filesystem::path& mirror, std::string_view to, std::string_view head,
               const PairFacts& facts) {
  const auto key = pair_key(mirror, to, head);
  if (!key) return;
  auto cache = pair_cache().lock();
  if (cache->by_key.size() >= kPairCacheSize && !cache->by_key.contains(*key)) cache->by_key.clear();
  PairFacts& kept = cache->by_key[*key];
  if (facts.contains) kept.contains = facts.contains;
  if (facts.changed) kept.changed = facts.changed;
}

// Whether `to` is in `head`'s history.
Result<bool> contains_commit(const std::filesystem::path& mirror, const std::string& to, const std::string& head) {
  if (auto kept = kept_pair(mirror, to, head).contains) return *kept;
  // The merge base read for the pair's rules answers it without a git.
  if (auto known = kept_is_ancestor(to, head)) {
    keep_pair(mirror, to, head, PairFacts{*known, {}});
    return *known;
  }
  auto run = zazo::spawn_git(mirror, {"merge-base", "--is-ancestor", to, head});
  if (!run) return fail(std::move(run.error()));
  // Exit 1 is the answer "no"; anything else but 0 is git's failure, and
  // reads as "no" too, as it always has: the trial merge then says more.
  const bool contained = run->success();
  if (contained || (run->exited() && run->exit_code() == 1)) keep_pair(mirror, to, head, PairFacts{contained, {}});
  return contained;
}

// The paths that differ between `to` and `commit`, NUL-separated.
Result<std::string> changed_paths(const std::filesystem::path& mirror, const std::string& to,
                                  const std::string& commit) {
  if (auto kept = kept_pair(mirror, to, commit).changed) return *kept;
  HX_ASSIGN(std::string changed, git_out(mirror, {"diff", "--name-only", "--no-renames", "-z", to, commit}));
  keep_pair(mirror, to, commit, PairFacts{{}, changed});
  return changed;
}

// The judged trees listed before, by commit id (what a commit holds never
// changes): a commit judged again is not listed again. Bounded by the paths
// kept; emptied when full.
struct TreeListings {
  std::map<std::string, std::vector<std::string>, std::less<>> by_commit;
  size_t paths = 0;
};
constexpr size_t kListedPathsKept = 200000;
bound::Guarded<TreeListings>& tree_listings() {
  static auto* kept = new bound::Guarded<TreeListings>(65535);
  return *kept;
}

// Every path of the commit's tree, as `ls-tree -r --full-tree --name-only` gives them.
Result<std::vector<std::string>> tree_paths(const std::filesystem::path& mirror, const std::string& commit) {
  const bool keep = base::is_full_hex_id(commit);
  if (keep) {
    auto kept = tree_listings().lock();
    if (auto it = kept->by_commit.find(commit); it != kept->by_commit.end()) return it->second;
  }
  HX_ASSIGN(std::string listed, git_out(mirror, {"ls-tree", "-r", "--full-tree", "--name-only", "-z", commit}));
  std::vector<std::string> paths = split_nul(listed);
  if (keep && paths.size() <= kListedPathsKept) {
    auto kept = tree_listings().lock();
    if (kept->paths + paths.size() > kListedPathsKept) *kept = TreeListings{};
    kept->paths += paths.size();
    kept->by_commit.insert_or_assign(commit, paths);
  }
  return paths;
}

}  // namespace detail_judged_commit

void read_changed_paths_ahead(const std::filesystem::path& mirror,
                              const std::vector<std::pair<std::string, std::string>>& pairs) {
  using namespace detail_judged_commit;
  const std::string mirror_text = mirror.string();
  std::vector<std::pair<std::string, std::string>> asked;
  std::map<PairKey, std::string> ahead;
  {
    auto cache = pair_cache().lock();
    // Asked as the last time, which kept all it was asked: nothing changes.
    if (auto last = cache->asked_whole.find(mirror_text); last != cache->asked_whole.end() && last->second == pairs)
      return;
    cache->asked_whole.erase(mirror_text);
    const auto before = cache->changed_ahead.find(mirror_text);
    std::set<std::pair<std::string, std::string>> seen;
    std::vector<std::map<PairKey, std::string>::iterator> stays;
    // Kept already by pair: held by this read ahead too, so that it holds
    // the paths of every pair it was asked for.
    std::vector<std::pair<PairKey, std::string>> kept;
    for (const auto& pair : pairs) {
      auto key = pair_key(mirror, pair.first, pair.second);
      if (!key || pair.first == pair.second || !seen.insert(pair).second) continue;
      // Read by the last read ahead and wanted again: it stays.
      if (before != cache->changed_ahead.end())
        if (auto it = before->second.find(*key); it != before->second.end()) {
          stays.push_back(it);
          continue;
        }
      if (auto it = cache->by_key.find(*key); it != cache->by_key.end() && it->second.changed) {
        kept.emplace_back(std::move(*key), *it->second.changed);
        continue;
      }
      asked.push_back(pair);
    }
    if (asked.empty()) {
      // Nothing to ask: what stays moves over to this read ahead, which
      // takes the last one's place at once. When all of the last one stays,
      // it is this one as it stands.
      if (!(before != cache->changed_ahead.end() && stays.size() == before->second.size() && kept.empty())) {
        for (auto it : stays) ahead.insert(before->second.extract(it));
        for (auto& [key, changed] : kept) ahead.insert_or_assign(std::move(key), std::move(changed));
        keep_read_ahead(cache->changed_ahead, mirror_text, std::move(ahead));
      }
      cache->asked_whole[mirror_text] = pairs;
      return;
    }
    for (auto it : stays) ahead.insert(*it);
    for (auto& [key, changed] : kept) ahead.insert_or_assign(std::move(key), std::move(changed));
  }
  auto diffs = zazo::batched_diffs(mirror, {"--name-only", "--no-renames", "-z"}, asked);
  if (diffs)
    for (size_t i = 0; i < asked.size(); ++i)
      if (auto key = pair_key(mirror, asked[i].first, asked[i].second)) ahead.emplace(*key, std::move((*diffs)[i]));
  auto cache = pair_cache().lock();
  keep_read_ahead(cache->changed_ahead, mirror_text, std::move(ahead));
  if (diffs) cache->asked_whole[mirror_text] = pairs;
  else cache->asked_whole.erase(mirror_text);
}

std::vector<std::string> rule_path_globs(const config::BranchFile& file) {
  std::vector<std::string> globs;
  for (const std::string& g : config::check_rule_globs(file)) globs.push_back(g);
  std::sort(globs.begin(), globs.end());
  globs.erase(std::unique(globs.begin(), globs.end()), globs.end());
  return globs;
}

std::string move_default_branch(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                std::string_view to) {
  std::string branch = mirror_head_branch(service, repo, mirror);
  if (branch.empty()) branch = repo.targets.empty() ? std::string(to) : repo.targets.front();
  return branch;
}

std::optional<std::string> self_install_remark(std::string_view check, std::string_view prologue) {
  const std::optional<std::string> installer = exec::install_command_in_script(prologue);
  if (!installer) return std::nullopt;
  return fmt::format("~ {}: installs software itself (`{}`); name it under `requires:` and have the backend provide it",
                     check, *installer);
}

std::string config_key_of(std::string_view digest, bool touches_rules, bool own_rules) {
  return touches_rules ? rules_key(digest, own_rules) : std::string(digest);
}

std::string move_config_key(std::string_view digest, bool touches_rules, bool own_rules, bool secrets_withheld) {
  std::string key = config_key_of(digest, touches_rules, own_rules);
  return secrets_withheld ? withheld_secrets_key(key) : key;
}

Result<std::string> judged_config_key(const std::filesystem::path& mirror, const config::BranchFile& file,
                                      std::string_view digest, const std::string& to_sha, const std::string& commit,
                                      bool own_rules, bool secrets_withheld) {
  bool touches = false;
  const std::vector<std::string> globs = rule_path_globs(file);
  if (!globs.empty() && to_sha != commit) {
    HX_ASSIGN(std::string changed, detail_judged_commit::changed_paths(mirror, to_sha, commit));
    HX_ASSIGN(config::GlobSet rule_globs, compile_globs(globs));
    for (const std::string& p : detail_judged_commit::split_nul(changed))
      if (rule_globs.matches(p)) touches = true;
  }
  return move_config_key(digest, touches, own_rules, secrets_withheld);
}

Result<std::optional<CiEdit>> move_ci_edit(const std::filesystem::path& mirror, std::string_view to,
                                           const std::string& to_sha, const std::string& head,
                                           const std::string& judged, const LoadedBranchFile& rules,
                                           const config::Event& event) {
  if (to_sha == judged) return std::optional<CiEdit>{};
  HX_ASSIGN(std::string changed, detail_judged_commit::changed_paths(mirror, to_sha, judged));
  bool edits_ci = false;
  for (const std::string& p : detail_judged_commit::split_nul(changed))
    if (p.starts_with(".ci/")) edits_ci = true;
  if (!edits_ci) return std::optional<CiEdit>{};
  return read_ci_edit(mirror, to_sha, head, rules.where, to, rules.text, rules.file, event);
}

Result<std::optional<CiChange>> move_ci_change(const std::filesystem::path& mirror, const seam::TenantStore& store,
                                               std::string_view repo, std::string_view to, const std::string& to_sha,
                                               const std::string& head, const std::string& judged,
                                               const LoadedBranchFile& rules, const config::Event& event) {
  HX_ASSIGN(std::optional<CiEdit> edit, move_ci_edit(mirror, to, to_sha, head, judged, rules, event));
  if (!edit) return std::optional<CiChange>{};
  HX_ASSIGN(CiChange change, with_recorded_approval(store, repo, *edit));
  return std::optional<CiChange>(std::move(change));
}

Result<std::string> overlay_commit(const std::filesystem::path& mirror, std::string_view commit,
                                   std::string_view target, const std::vector<std::string>& paths) {
  using namespace detail_judged_commit;
  // An index of its own: two judgings of the repo at once never share one.
  static std::atomic<uint64_t> made{0};
  const std::filesystem::path index =
      mirror / fmt::format("halvorix-overlay-index-{}-{}", static_cast<long>(::getpid()), ++made);
  std::error_code ec;
  std::filesystem::remove(index, ec);
  zazo::EnvPairs env{{"GIT_INDEX_FILE", index.string()}};
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() {
      std::error_code e;
      std::filesystem::remove(p, e);
    }
  } cleanup{index};
  HX_TRY(git_out(mirror, {"read-tree", std::string(commit)}, env));
  for (const std::string& path : paths) {
    HX_ASSIGN(std::string entry, git_out(mirror, {"ls-tree", "-z", "--full-tree", std::string(target), "--", path}));
    if (!entry.empty() && entry.back() == '\0') entry.pop_back();
    if (entry.empty()) {
      HX_TRY(git_out(mirror, {"update-index", "--force-remove", "--", path}, env));
      continue;
    }
    // "{mode} blob {sha}\t{path}"
    const size_t sp1 = entry.find(' ');
    const size_t sp2 = entry.find(' ', sp1 + 1);
    const size_t tab = entry.find('\t');
    if (sp1 == std::string::npos || sp2 == std::string::npos || tab == std::string::npos)
      return fail("git ls-tree gave an entry it cannot read for {}", path);
    HX_TRY(git_out(mirror,
                   {"update-index", "--add", "--cacheinfo",
                    fmt::format("{},{},{}", entry.substr(0, sp1), entry.substr(sp2 + 1, tab - sp2 - 1), path)},
                   env));
  }
  HX_ASSIGN(std::string tree, git_out(mirror, {"write-tree"}, env));
  return git_out(mirror,
                 {"commit-tree", tree, "-p", std::string(commit), "-m", "the change under the target's rules"},
                 kFixedIdentity);
}

Result<std::variant<JudgedCommit, Judgement>> settle_judged_commit(TenantService& service,
                                                                    const JudgedCommitInput& in,
                                                                    const NoteSink& sink) {
  using detail_judged_commit::git_out;
  const bool is_move = in.event.kind == config::EventKind::move;
  JudgedCommit out;
  // 1. The head.
  if (in.head) {
    out.head = *in.head;
  } else {
    HX_ASSIGN(out.head, zazo::resolve_name(in.mirror, in.from));
  }
  // 2. The rules, as they stand at the head of the branch that holds them.
  // (The governing branch's tip, when its name resolves, is also the
  // target's tip that step 4 asks for when the two are one branch.)
  std::optional<std::string> governing_tip;
  if (auto named = zazo::resolve_name(in.mirror, in.governing)) governing_tip = std::move(*named);
  std::string rules_rev;
  if (governing_tip) {
    rules_rev = *governing_tip;
  } else {
    HX_ASSIGN(rules_rev, origin_default_branch(in.mirror, in.governing));
  }
  HX_ASSIGN(out.rules, load_branch_file_at(in.mirror, in.rules_branch.value_or(in.from), in.repo, rules_rev,
                                           in.governing, in.event));
  const config::BranchFile& file = out.rules.file;
  // 3. The target.
  if (in.to_sha) {
    out.to_sha = *in.to_sha;
  } else {
    HX_ASSIGN(out.to_sha, zazo::resolve_name(in.mirror, file.to));
  }
  // 4. For a move, the target's rules as they stood where the change left it.
  if (is_move) {
    const std::string target = file.to;
    out.rules = rules_at_merge_base(in.mirror, std::move(out.rules), in.rules_branch.value_or(in.from), in.repo,
                                    target, out.head, in.governing, in.event,
                                    in.governing == target ? governing_tip : std::nullopt);
  }
  // 5. The digest.
  HX_ASSIGN(std::string digest, branch_file_digest(file));
  // 6. The header.
  out.label = is_move ? fmt::format("{}→{}", in.from, file.to)
                      : fmt::format("on {}→{}", config::event_display(in.event), file.to);
  note_line(sink, fmt::format("{} → {} ({})", in.from, file.to, out.rules.where));
  // 7. Checks that install software themselves.
  for (const auto& [name, check] : file.checks)
    if (auto remark = self_install_remark(name, config::check_script_prologue(file, name, check.run)))
      note_line(sink, *remark);
  // 8. The judgement as it starts.
  Judgement& j = out.judgement;
  j.to = file.to;
  j.to_sha = out.to_sha;
  j.head = out.head;
  j.config = in.asked_digest.value_or(digest);
  // 9. The merge.
  HX_ASSIGN(const bool contained, detail_judged_commit::contains_commit(in.mirror, out.to_sha, out.head));
  if (contained) {
    out.contains_target = true;
    j.contains_target = true;
    out.commit = out.head;
  } else {
    HX_ASSIGN(MergeProbe merged, trial_merge(service, in.repo, in.mirror, out.head, out.to_sha,
                                             zazo::Identity{in.identity_name, in.identity_email}));
    if (!merged.commit) {
      std::string paths;
      for (const std::string& p : merged.conflicts) paths += (paths.empty() ? "" : ", ") + p;
      note_line(sink, fmt::format("RED: {} does not merge onto {}: {}", in.from, file.to, paths));
      return std::variant<JudgedCommit, Judgement>(std::move(j));
    }
    out.commit = *merged.commit;
    out.merge = out.commit;
  }
  // 10. The paths it changes, and the rule paths among them.
  HX_ASSIGN(std::string changed, detail_judged_commit::changed_paths(in.mirror, out.to_sha, out.commit));
  HX_ASSIGN(config::GlobSet rule_globs, compile_globs(rule_path_globs(file)));
  for (const std::string& p : detail_judged_commit::split_nul(changed))
    if (rule_globs.matches(p)) out.touched_rules.push_back(p);
  const bool touches = !out.touched_rules.empty();
  j.config = config_key_of(in.asked_digest.value_or(digest), touches, in.own_rules);
  // 13. Under the target's rules.
  out.under_target_rules = is_move && out.head != out.to_sha && touches && !in.own_rules;
  if (out.under_target_rules) {
    HX_ASSIGN(out.commit, overlay_commit(in.mirror, out.commit, out.to_sha, out.touched_rules));
    note_line(sink, fmt::format("~ rules: judged under {}'s {}; this change's own are a proposal a person approves "
                                "(`approve`)",
                                file.to, list_summary(out.touched_rules)));
  }
  // 14. The judged tree.
  HX_ASSIGN(out.files, detail_judged_commit::tree_paths(in.mirror, out.commit));
  // A branch file that is wrong is red on the change as the file's own
  // check: the failure, the file's diff, a work item for its author.
  auto config_red = [&](const std::string& path, const std::string& message) {
    note_line(sink, fmt::format("✗ {}: {}", path, message));
    core::WorkItemSource src;
    src.repo = in.repo;
    src.branch = in.from;
    src.to = file.to;
    src.head = out.head;
    src.check = path;
    src.repro = fmt::format("halvorix call branch_file_check --text \"$(cat {})\"", path);
    auto diff = git_out(in.mirror, {"diff", "--stat", "--patch", out.to_sha, out.commit, "--", path});
    const std::string diff_text = diff ? *diff : std::string();
    src.output = message;
    src.diff = diff_text;
    core::WorkItem item = core::build_work_item(src);
    // What the author reads first is what they changed in the file; the
    // failure it names is the file's error.
    item.excerpt = cut_work_diff(diff_text);
    item.failed = {message};
    j.checks.push_back(JudgeCheck{path, CheckState::config, {}});
    j.commit = out.commit;
    note_line(sink, fmt::format("RED: {}", path));
    for (const std::string& line : work_item_note_lines(item)) note_line(sink, line);
    j.items.push_back(std::move(item));
    return std::variant<JudgedCommit, Judgement>(std::move(j));
  };
  // 15. The move's own branch file must parse.
  if (is_move && out.head != out.to_sha && in.default_branch == file.to) {
    if (auto broken = branch_file_parse_error_at(in.mirror, out.commit, in.from)) {
      const auto& [path, message] = *broken;
      return config_red(path, message);
    }
  }
  // 16. A change to the branch files under `.ci/` is judged by its own
  // version; the checks it adds or alters run without the tenant's secrets
  // until a code owner of `.ci/` approves that content of `.ci/`.
  if (is_move && out.head != out.to_sha) {
    HX_ASSIGN(std::optional<CiChange> ci,
              with_context(move_ci_change(in.mirror, service.tenant_store(), in.repo, out.rules.file.to, out.to_sha,
                                          out.head, out.merge.value_or(out.head), out.rules, in.event),
                           "reading the change's .ci/ edit"));
    if (ci && config::gate_lists_anything(ci->gate)) {
      const std::string approved =
          ci->approval && !ci->approval->by.empty()
              ? fmt::format(", approved by {}", core::joined(ci->approval->by, ", "))
              : std::string();
      note_line(sink, fmt::format("+ {}: judged by this change's own version{}",
                                  config::describe_branch_file_change(ci->gate), approved));
      std::vector<std::string> withheld;
      for (const auto& [name, check] : ci->gate.effective.checks)
        if (config::summary_withholds_secrets(check)) withheld.push_back(name);
      if (!withheld.empty())
        note_line(sink, fmt::format("~ {}: run without the tenant's secrets until a .ci/ code owner approves",
                                    core::joined(withheld, ", ")));
      out.own_version = true;
      out.secrets_withheld = !withheld.empty();
      out.rules.file = std::move(ci->gate.effective);
    }
  }
  // 17. A check that names its backend runs there alone: a name that is
  // none of the tenant's backends is the branch file's error.
  HX_ASSIGN(auto pins, tenant_check_pins(service, out.rules.file));
  if (auto* wrong = std::get_if<std::string>(&pins))
    return config_red(out.rules.path.empty() ? std::string(".ci/") + file.to + ".yaml" : out.rules.path, *wrong);
  out.backend_pins = std::move(std::get<std::map<std::string, std::string>>(pins));
  // 18. The deadline.
  HX_ASSIGN(out.deadline_secs, config::branch_file_deadline_secs(file));
  return std::variant<JudgedCommit, Judgement>(std::move(out));
}

}  // namespace halvorix::daemon
