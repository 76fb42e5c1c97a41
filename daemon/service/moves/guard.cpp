/*
 * Decides whether a change touches paths that need a person's approval, and handles the asking.
 * guard_check gets the changed paths, from a git diff or from its caller, and guard_of_paths
 * matches them against the configured globs. Diffs can be fetched in one batch beforehand through
 * read_guard_paths_ahead, and finished guards are kept in a table shared by the whole process.
 * Approvals and questions are looked up by head commit, so a new head needs a new answer, while a
 * promotion is looked up by branch alone.
 */
#include "daemon/service/moves/guard.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/core.h>

#include "base/digest.hpp"
#include "bound/guarded.hpp"
#include "config/branch_load.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/moves/move_approvals.hpp"
#include "daemon/service/moves/promotion_table.hpp"
#include "daemon/service/moves/questions.hpp"
#include "daemon/service/service.hpp"
#include "zazo/diff_batch.hpp"
#include "zazo/zazo_store.hpp"

namespace halvorix::daemon {

namespace detail_guard {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : core::output_lines(text, true))
    if (!line.empty()) out.emplace_back(line);
  return out;
}

// The guard of a landing commit onto a tip by what decides it: the two
// commits, the change's own branch file text and the target's globs. Asked
// again (every round of a change that did not move) it is the same; emptied
// when full.
using GuardKey = std::array<std::string, 6>;
bound::Guarded<std::map<GuardKey, Guard>>& kept_guards() {
  // Allocated once and never freed, so the table stays usable while other static objects are
  // destroyed at exit.
  static auto* kept = new bound::Guarded<std::map<GuardKey, Guard>>(bound::leaf_lock_level);
  return *kept;
}

}  // namespace detail_guard

Result<std::vector<std::string>> match_path_globs(const std::vector<std::string>& paths,
                                                  const std::vector<std::string>& globs) {
  // All globs are compiled first, so a bad one fails the call instead of matching nothing. The
  // result keeps the order of the given paths.
  HX_ASSIGN(config::GlobSet set, config::compile_path_globs(globs));
  std::vector<std::string> out;
  for (const std::string& p : paths)
    if (set.matches(p)) out.push_back(p);
  return out;
}

Result<Guard> guard_of_paths(const config::BranchFile& target, std::string_view text,
                             const std::vector<std::string>& changed) {
  auto own = config::parse_branch_file(text);
  // The change's own branch file says what is guarded, and the target's globs stand in when that
  // text does not parse. The rule files below are matched by the target's globs in both cases.
  const std::vector<std::string> guarded = config::guarded_globs(own ? *own : target);
  Guard g;
  HX_ASSIGN(g.guarded, match_path_globs(changed, guarded));
  HX_ASSIGN(g.rules, match_path_globs(changed, config::check_rule_globs(target)));
  return g;
}

void read_guard_paths_ahead(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                            const std::vector<std::pair<std::string, std::string>>& pairs) {
  // These words and their order must stay the same as in the query guard_check makes, tip first
  // and landing second; otherwise the recorded answers are not found there.
  const auto key_of = [](const std::pair<std::string, std::string>& pair) {
    return zazo::OutputKey{"diff", "--name-only", "--no-renames", pair.first, pair.second};
  };
  const seam::TenantStore store = service.tenant_store();
  const zazo::PlansRepo plans = plans_repo(repo.repo);
  // The pairs looked up in one hold of the store; those it does not hold are
  // asked of git, each once.
  std::vector<bool> held(pairs.size());
  zazo::read_outputs(
      service.plans.zazo_store, store, plans, mirror, pairs.size(),
      [&](size_t i, std::vector<std::string_view>& words) {
        words.insert(words.end(), {"diff", "--name-only", "--no-renames", pairs[i].first, pairs[i].second});
      },
      [&](size_t i, const std::string* output) { held[i] = output != nullptr; });
  std::vector<std::pair<std::string, std::string>> asked;
  for (size_t i = 0; i < pairs.size(); ++i)
    if (!held[i] && std::find(asked.begin(), asked.end(), pairs[i]) == asked.end()) asked.push_back(pairs[i]);
  if (asked.empty()) return;
  auto diffs = zazo::batched_diffs(mirror, {"--name-only", "--no-renames"}, asked);
  // Reading ahead is only a saving, so a failed batch is dropped here; guard_check makes its own
  // query and reports an error if that fails too.
  if (!diffs) return;
  for (size_t i = 0; i < asked.size(); ++i)
    zazo::record_output(service.plans.zazo_store, store, plans, mirror, key_of(asked[i]), (*diffs)[i]);
}

Result<Guard> guard_check(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                          const config::BranchFile& target, std::string_view text, std::string_view tip,
                          const std::optional<std::string>& landing, const std::vector<std::string>& files) {
  std::optional<detail_guard::GuardKey> key;
  // The key has no room for a caller's file list, so a call that passes one neither reads nor
  // fills the table.
  if (landing && files.empty()) {
    // The mirror path keeps equal commit names of two repos apart, and an edit to the branch file
    // or the globs changes the key, so an outdated guard is not found.
    key = detail_guard::GuardKey{mirror.string(),
                                 std::string(tip),
                                 *landing,
                                 std::string(text),
                                 core::joined(config::guarded_globs(target), "\n"),
                                 core::joined(config::check_rule_globs(target), "\n")};
    auto kept = detail_guard::kept_guards().lock();
    if (auto it = kept->find(*key); it != kept->end()) return it->second;
  }
  std::vector<std::string> changed = files;
  // With a landing commit its diff against the tip replaces the given files; without one those
  // files are judged as they are.
  if (landing) {
    auto diff = zazo_store_query(service, repo, mirror,
                                 {"diff", "--name-only", "--no-renames", std::string(tip), *landing});
    if (!diff) return fail(std::move(diff.error()).context(fmt::format("reading what {} changes onto {}", *landing, tip)));
    changed = detail_guard::lines_of(*diff);
  }
  Result<Guard> guard = guard_of_paths(target, text, changed);
  // Errors are not kept, so the next call tries again. The lock was released during the diff, so
  // two callers may work out the same guard, and the later one simply overwrites an equal value.
  if (key && guard) {
    auto kept = detail_guard::kept_guards().lock();
    if (kept->size() >= 10000) kept->clear();
    kept->insert_or_assign(*key, *guard);
  }
  return guard;
}

bool head_approved(const seam::TenantStore& store, std::string_view repo, std::string_view from, std::string_view head) {
  // An approval that cannot be read counts as not given, so a storage error holds the change back.
  auto approval = read_approval(store, repo, from, head);
  return approval && *approval;
}

bool guard_passed(TenantService& service, std::string_view repo, std::string_view from, std::string_view head) {
  if (promotion_has(service, repo, from)) return true;
  return head_approved(service.tenant_store(), repo, from, head);
}

std::string guard_question_id(std::string_view repo, std::string_view from, std::string_view head) {
  std::string joined(repo);
  // The zero bytes keep the parts apart: without them "ab" with "c" and "a" with "bc" would give
  // the same id.
  joined.push_back('\0');
  joined += from;
  joined.push_back('\0');
  joined += head;
  return "q-guard-" + base::sha256_hex(joined).substr(0, 16);
}

std::string guard_question_text(std::string_view from, std::string_view head, std::string_view to,
                                const Guard& guard) {
  return fmt::format("{} at {} changes guarded paths ({}). A person approves it (`approve`) to let it merge into {}{}.",
                     from, head.substr(0, std::min<size_t>(head.size(), 12)), core::joined(guard.guarded, ", "), to,
                     guard.rules.empty() ? "" : ": the approval accepts its rule files, and it is judged again with them");
}

Status ask_guard_approval(const seam::TenantStore& store, std::string_view repo, std::string_view from,
                          std::string_view to, std::string_view head, const Guard& guard, uint64_t now) {
  // The id depends only on repo, branch and head, so asking again every round finds the first
  // question and writes nothing. The target is not part of it, so the same head bound for another
  // target finds that question too.
  const std::string id = guard_question_id(repo, from, head);
  HX_ASSIGN(std::vector<Question> asked, list_questions(store));
  for (const Question& q : asked)
    if (q.id == id) return {};
  Question q;
  q.id = id;
  q.repo = std::string(repo);
  q.from = std::string(from);
  q.asked_by = "halvorix";
  q.question = guard_question_text(from, head, to, guard);
  q.at = now;
  return write_question(store, q);
}

}  // namespace halvorix::daemon
