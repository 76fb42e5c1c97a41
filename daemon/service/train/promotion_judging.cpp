/*
 * Decides whether a red promotion is run again, held, or written off as flaky, and keeps the state
 * for this in one stored record per source branch. `judge_promotion` loads the record, starts a
 * fresh one when the tip has moved, and then follows one of two paths: a green verdict at the tip
 * settles an earlier re-run, while a red one either uses up another re-run or is classed as debt
 * or new. `klass`, `reruns`, `budget` and `awaiting` carry the decision from one call to the next,
 * so each path saves the record before it answers with a re-run or a hold. Loading and saving
 * share `load_promotion`, which alone decides the key.
 */
#include "daemon/service/train/commit_questions.hpp"
#include "daemon/service/train/promotion_judging.hpp"
#include "daemon/service/pass/pass_routines.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "core/check_output.hpp"
#include "core/clock.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/jobs/job_table.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/judging/flake_ledger.hpp"
#include "daemon/service/train/raise_work.hpp"
#include "daemon/service/train/train_keys.hpp"
#include "zazo/hardened.hpp"

namespace halvorix::daemon {

namespace detail_promotion_judging {

using ordered = nlohmann::ordered_json;

// An absent value becomes JSON null, so the key is still written.
ordered opt(const std::optional<std::string>& v) { return v ? ordered(*v) : ordered(); }

// The separator goes before each element but the first: "a", "b" with ", " gives "a, b", and an
// empty list gives "".
std::string joined(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) out += (i ? std::string(sep) : "") + list[i];
  return out;
}

// Drops the error of a failed git command. Callers treat none as "not known" and go on judging
// with what they have.
std::optional<std::string> git_text(const std::filesystem::path& mirror, const std::vector<std::string>& args) {
  auto out = zazo::hardened_git_text(mirror, args);
  if (!out) return std::nullopt;
  return *out;
}

// The tree id depends on content alone, so two commits with different histories but the same files
// compare equal. The doubled braces are format escapes: git is asked for `<commit>^{tree}`.
std::optional<std::string> tree_at(const std::filesystem::path& mirror, std::string_view commit) {
  auto out = git_text(mirror, {"rev-parse", fmt::format("{}^{{tree}}", commit)});
  if (!out || out->empty()) return std::nullopt;
  return out;
}

// The outcome of the first result of the check in the verdict, or none.
std::optional<std::string> first_outcome(const core::MoveVerdict& v, std::string_view check) {
  for (const auto& [name, outcome] : v.checks)
    if (name == check) return outcome;
  return std::nullopt;
}

// "reused" counts as a pass like "green". A check the verdict does not mention is neither passing
// nor standing, so scans over several verdicts move past it.
bool passing(const std::optional<std::string>& outcome) {
  return outcome && (*outcome == "green" || *outcome == "reused");
}
bool standing(const std::optional<std::string>& outcome) {
  return outcome && (*outcome == "standing" || *outcome == "as on the target" || *outcome == "blocked by target");
}

// The red tests of a check: its work item's failed tests, else the
// failures its stored log names.
std::vector<std::string> red_tests_of_check(const seam::TenantStore& store, const core::MoveVerdict& v,
                                            std::string_view check) {
  // An item of the check with no failed tests does not end the search; a later item or the logs
  // may still name some.
  for (const auto& item : v.items)
    if (item.check == check && !item.failed.empty()) return item.failed;
  // A log that is missing or cannot be read is passed over. The first readable log decides, even
  // if no test name is found in it.
  for (const auto& [name, log_key, result_key] : v.keys) {
    if (name != check || log_key.empty()) continue;
    auto bytes = seam::store_read(store, fmt::format("logs/{}.log", log_key));
    if (!bytes || !*bytes) continue;
    auto names = core::parse_test_output(**bytes);
    return {names.begin(), names.end()};
  }
  // With no names the caller still has the check itself to report.
  return {};
}

// Slashes in the repo are flattened to keep it one path segment, and the branch is hashed so that
// its characters do not matter. Flattening can collide: "a/b" and "a_b" both give
// "promotions/a_b/...", which `second_key` sorts out.
std::string primary_key(std::string_view repo, std::string_view from) {
  std::string r(repo);
  std::replace(r.begin(), r.end(), '/', '_');
  return fmt::format("promotions/{}/{}.json", r, base::sha256_hex(from).substr(0, 16));
}
// Takes the ".json" off the primary key and adds a hash of the repo name before flattening, which
// differs for two repos that share the flattened form.
std::string second_key(std::string_view repo, std::string_view from) {
  std::string key = primary_key(repo, from);
  key.resize(key.size() - 5);
  return fmt::format("{}-{}.json", key, base::sha256_hex(repo).substr(0, 8));
}

}  // namespace detail_promotion_judging

std::string write_promo(const Promo& p) {
  using detail_promotion_judging::opt;
  // This JSON type keeps insertion order, so the order of the assignments below is the order in
  // the stored file.
  detail_promotion_judging::ordered o;
  o["repo"] = p.repo;
  o["from"] = p.from;
  o["to"] = p.to;
  o["tip"] = p.tip;
  o["checks"] = p.checks;
  o["tests"] = p.tests;
  o["reruns"] = p.reruns;
  o["budget"] = p.budget;
  o["class"] = p.klass;
  o["culprit"] = opt(p.culprit);
  o["culprit_sha"] = opt(p.culprit_sha);
  o["older"] = opt(p.older);
  o["line"] = p.line;
  o["at"] = p.at;
  o["awaiting"] = p.awaiting;
  o["told"] = p.told;
  if (p.change) o["change"] = *p.change;
  o["signature"] = p.signature;
  if (p.rerun_mark) o["rerun_mark"] = true;
  // The `replace` handler swaps invalid UTF-8 for a replacement character where the default would
  // throw. The signature is built from excerpts of check output, so odd bytes can reach this
  // point.
  return o.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Promo> promo_from_json(std::string_view bytes) {
  HX_ASSIGN(Promo p, base::from_json_bytes<Promo>(bytes));
  // Parsed a second time because the record's shape does not cover `rerun_mark`. With exceptions
  // off, bad input gives a discarded value, and a mark that is not a boolean leaves the default of
  // false.
  const auto v = nlohmann::json::parse(bytes, nullptr, false);
  if (auto it = v.find("rerun_mark"); it != v.end() && it->is_boolean()) p.rerun_mark = it->get<bool>();
  return p;
}

std::optional<Promo> read_promo(std::string_view bytes) {
  auto p = promo_from_json(bytes);
  if (!p) return std::nullopt;
  return std::move(*p);
}

Result<std::pair<std::string, std::optional<Promo>>> load_promotion(TenantService& service, std::string_view repo,
                                                                    std::string_view from) {
  // A store error is passed on, whereas a missing or unreadable record yields the key with no
  // record, so a caller can write a new one there.
  const auto store = service.tenant_store();
  const std::string primary = detail_promotion_judging::primary_key(repo, from);
  HX_ASSIGN(auto bytes, seam::store_read(store, primary));
  if (!bytes) return std::pair{primary, std::optional<Promo>()};
  auto record = read_promo(*bytes);
  if (!record) return std::pair{primary, std::optional<Promo>()};
  // The repo inside the record, not the key, tells whose it is. A mismatch means two repo names
  // flattened alike, and this repo's record then lives under the second key.
  if (record->repo == repo) return std::pair{primary, record};
  const std::string second = detail_promotion_judging::second_key(repo, from);
  HX_ASSIGN(auto other, seam::store_read(store, second));
  std::optional<Promo> found;
  if (other) found = read_promo(*other);
  // The same ownership test applies to the second key: another repo's record reads as none.
  if (found && found->repo != repo) found.reset();
  return std::pair{second, found};
}

std::optional<Promo> read_promotion(TenantService& service, std::string_view repo, std::string_view from) {
  auto loaded = load_promotion(service, repo, from);
  if (!loaded) return std::nullopt;
  return loaded->second;
}

void save_promotion(TenantService& service, const Promo& promo) {
  // Loaded only to learn which of the two keys applies; the record found there is replaced whole,
  // not merged.
  auto loaded = load_promotion(service, promo.repo, promo.from);
  if (!loaded) return;
  (void)seam::store_write(service.tenant_store(), loaded->first, write_promo(promo));
}

std::optional<std::string> started_commit(TenantService& service, std::string_view repo, std::string_view from) {
  // The lock is held until the commit has been copied into the return value, so no reference into
  // the shared map leaves this function.
  auto pins = service.pins.lock();
  auto it = pins->find({std::string(repo), std::string(from)});
  if (it == pins->end()) return std::nullopt;
  return it->second;
}

std::string default_target_branch(TenantService& service, const Repo& repo, std::string_view branch) {
  const auto mirror = repo_mirror_path(service, repo.repo);
  // A `default` file with an empty `to` is passed over as if it were not there.
  for (const auto& [name, file] : branch_files_on_target(service, repo, mirror))
    if (name == "default" && !file.to.empty()) return file.to;
  return std::string(branch);
}

// Works in two steps, mapping each byte and then squeezing the hyphens: "Foo::Bar (x)" becomes
// "foo--bar--x-" and then "foo-bar-x".
std::string flake_slug(std::string_view text) {
  std::string mapped;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) mapped += c;
    else if (c >= 'A' && c <= 'Z') mapped += char(c - 'A' + 'a');
    else mapped += '-';
  }
  std::string out;
  for (char c : mapped) {
    if (c == '-' && (out.empty() || out.back() == '-')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.size() > 60) out.resize(60);
  return out;
}

Result<PromotionAnswer> judge_promotion(TenantService& service, const PromotionInputs& in) {
  using namespace detail_promotion_judging;
  const Repo& repo = *in.repo;
  const auto store = service.tenant_store();
  const uint64_t now = service.now_secs();
  std::optional<Promo> loaded;
  // A load error counts as no record, so judging begins with no re-runs used.
  if (auto read = load_promotion(service, repo.repo, in.from)) loaded = read->second;
  Promo p;
  // The record speaks for one tip only. When the source branch moves, the re-run count, budget,
  // class and `told` all start over, and `at` is set to the first judging of the new tip.
  if (loaded && loaded->tip == in.tip) {
    p = *loaded;
  } else {
    p.repo = repo.repo;
    p.from = in.from;
    p.to = in.to;
    p.tip = in.tip;
    p.at = now;
  }
  const std::string target_default = default_target_branch(service, repo, in.from);

  // Green at this tip.
  if (in.green && in.green->head == in.tip) {
    // Only a pass that follows a red and a re-run at this tip shows a flake; a first-time green
    // leaves the class empty. Once the class is saved as "flaky" this block is not entered again,
    // which keeps later green passes from raising the work a second time.
    if (p.klass == "rerun" && p.reruns > 0) {
      // The tests come from the record saved at the last red, because a green verdict has no
      // failures to name them.
      for (const std::string& test : p.tests) HX_TRY(record_rerun_outcome(store, test, repo.repo, in.tip, true, now));
      p.klass = "flaky";
      // Falls back to check names when no red test could be identified.
      const std::vector<std::string>& named = p.tests.empty() ? p.checks : p.tests;
      p.line = fmt::format("passed on rerun: flaky {} (re-run {} of {})", joined(named, ", "), p.reruns, p.budget);
      std::vector<std::string> lines = {fmt::format(
          "autofix-candidate · grey (flaky): red, then passed on re-run {} of {} at the same inputs.", p.reruns,
          p.budget)};
      for (const std::string& test : p.tests)
        if (auto note = flake_note(store, test)) lines.push_back(*note);
      lines.push_back("");
      lines.push_back("Failure signature:");
      lines.push_back(p.signature);
      core::WorkItem item;
      item.repo = repo.repo;
      item.branch = in.from;
      item.to = target_default;
      item.head = in.tip;
      item.check = fmt::format("flake: {}", joined(named, ", "));
      item.repro = joined(promotion_notes(p.checks, in.tip), "\n");
      item.excerpt = joined(lines, "\n");
      item.failed = p.tests;
      Work work;
      work.whose = core::Whose::grey;
      work.kind = core::WorkKind::fix;
      work.repo = repo.repo;
      // Built from the names and not from the tip, so the same flake at a later tip gets the same
      // `from`, for example "flake/foo-bar".
      work.from = fmt::format("flake/{}", flake_slug(joined(named, ", ")));
      work.to = target_default;
      work.at = now;
      work.items = {item};
      HX_TRY(raise_work(service, repo, work, std::nullopt));
      // For a shadow repo no event is published here, and nothing is put on the forge below.
      if (!repo.shadow) {
        nlohmann::json data = {{"head", in.tip}, {"label", "passed-on-rerun"}, {"tests", p.tests}};
        events::publish_event(service, "verdict", repo.repo, in.from, "green", p.line, in.change, std::move(data));
      }
    }
    // Kept apart from the block above so that a failed forge call is tried again on the next green
    // pass. The comment is sent only after the label succeeded, and `told` needs both, so a retry
    // never follows a comment reported as posted.
    if (p.klass == "flaky" && !p.told && !repo.shadow) {
      const std::optional<uint64_t> number = p.change ? p.change : in.change;
      if (number && in.forge) {
        p.change = number;
        const bool labelled = bool(in.forge->set_label(repo.repo, *number, "passed-on-rerun", true));
        const bool commented = labelled && bool(in.forge->comment(repo.repo, *number, fmt::format("Halvorix: {}.", p.line)));
        p.told = labelled && commented;
      } else if (!number) {
        // Without a change number there is nowhere to post, so the matter is closed.
        p.told = true;
      }
    }
    save_promotion(service, p);
    return PromotionAnswer{PromotionNothing{}};
  }

  // Red at this tip, with nothing running for the branch.
  if (!in.latest || in.latest->green || in.latest->head != in.tip || job_running_for(service, repo.repo, in.from))
    return PromotionAnswer{PromotionNothing{}};
  const core::MoveVerdict& red = *in.latest;
  // Already settled at this tip: the stored line is repeated, and neither the re-runs nor the work
  // item are gone through again.
  if (!p.awaiting && (p.klass == "new" || p.klass == "debt")) return PromotionAnswer{PromotionHeld{p.line}};
  // The verdict the last re-run was waiting for has arrived.
  p.awaiting = false;
  std::vector<std::string> checks;
  for (const auto& [name, outcome] : red.checks)
    if (outcome == "red") checks.push_back(name);
  // When no check is listed with outcome "red", the verdict's own list of reds is used.
  if (checks.empty()) checks = red.reds;
  // Two checks can name the same test. The set removes repeats and sorts, which keeps labels and
  // slugs made from the tests stable.
  std::set<std::string> test_set;
  for (const std::string& check : checks)
    for (std::string& t : red_tests_of_check(store, red, check)) test_set.insert(std::move(t));
  std::vector<std::string> tests(test_set.begin(), test_set.end());
  // This red is the result of a re-run, so it counts as a failed one in each test's flake record.
  // The first red at a tip, with `reruns` still 0, is not recorded here.
  if (p.klass == "rerun" && p.reruns > 0)
    for (const std::string& test : tests) HX_TRY(record_rerun_outcome(store, test, repo.repo, in.tip, false, now));
  p.checks = checks;
  p.tests = tests;
  std::vector<std::string> excerpts;
  for (const auto& item : red.items) excerpts.push_back(item.excerpt);
  p.signature = joined(excerpts, "\n");

  // Flake records and whether the same tree passed before.
  std::vector<std::optional<FlakeEntry>> entries;
  bool any_flaked = false;
  for (const std::string& test : tests) {
    auto entry = read_flake_record(store, test);
    // One slot is kept per test; a record that is missing or cannot be read becomes an empty
    // entry.
    entries.push_back(entry ? *entry : std::nullopt);
    if (entries.back())
      for (const auto& s : entries.back()->seen) any_flaked |= s.flaked;
  }
  std::vector<core::MoveVerdict> verdicts;
  if (auto listed = list_repo_verdicts(store, repo.repo)) verdicts = std::move(*listed);
  // Looks for an earlier verdict on the same content in which every check now red passed. Finding
  // one means the code cannot be what changed the outcome.
  bool same_tree = false;
  if (auto reference = tree_at(in.mirror, red.commit)) {
    size_t compared = 0;
    for (const core::MoveVerdict& v : verdicts) {
      // Each comparison runs git, so at most 200 are made. Verdicts skipped below do not use up
      // the limit.
      if (compared >= 200) break;
      // Commit and time together pick out the red verdict being judged, which must not be compared
      // with itself.
      if (v.commit == red.commit && v.at == red.at) continue;
      if (v.from != in.from && v.to != in.from) continue;
      bool qualifies = true;
      // A check missing from the older verdict disqualifies it, since that is no proof of a pass.
      for (const std::string& check : checks) qualifies = qualifies && passing(first_outcome(v, check));
      if (!qualifies) continue;
      ++compared;
      if (tree_at(in.mirror, v.commit) == reference) {
        same_tree = true;
        break;
      }
    }
  }
  // Fixed at the first red of a tip. Later reds add to the flake records, and working the budget
  // out again would shift the limit between re-runs.
  if (p.reruns == 0) p.budget = rerun_budget(entries, same_tree);

  // With a budget of 2, the first red starts re-run 1, the second starts re-run 2, and the third
  // finds 2 < 2 false and is confirmed. A budget of 0 confirms the first red at once.
  if (p.reruns < p.budget) {
    ++p.reruns;
    p.klass = "rerun";
    const std::string reason = same_tree ? "the same tree passed it before: flaky"
                               : any_flaked ? "the budget is learned from its flake history"
                                            : "a red is confirmed before anyone is told";
    p.line = fmt::format("failed at {} on {}{}: running again, re-run {} of {} ({})", short_sha(in.tip),
                         joined(checks, ", "), tests.empty() ? "" : fmt::format(" ({})", joined(tests, ", ")),
                         p.reruns, p.budget, reason);
    // The old red must not be taken for the re-run's result. An error here returns before the
    // save, so the stored count does not go up for a re-run that was not asked for.
    HX_TRY(forget_verdict(store, red));
    p.awaiting = true;
    save_promotion(service, p);
    // Comes after the save, so that the pass it prompts reads the new count.
    events::mark_repo_due(service, repo.repo, "mark");
    return PromotionAnswer{PromotionRerun{p.line}};
  }

  // Confirmed: debt or new.
  std::vector<const core::MoveVerdict*> into_source;
  for (const core::MoveVerdict& v : verdicts)
    if (v.to == in.from && v.green) into_source.push_back(&v);
  // When the target's head is already in the source's history, the merge brings in nothing from
  // the target, so the red can only be the source branch's own.
  bool debt = !in.target_tip.empty() && commit_in_history(in.mirror, in.target_tip, in.tip);
  // Otherwise the landings are asked check by check, in listed order. The first one that passed
  // the check or had it standing settles that check, and a single standing check is enough to make
  // the whole promotion debt.
  for (size_t c = 0; !debt && c < checks.size(); ++c) {
    for (const core::MoveVerdict* v : into_source) {
      const auto outcome = first_outcome(*v, checks[c]);
      if (standing(outcome)) {
        debt = true;
        break;
      }
      if (passing(outcome)) break;
    }
  }
  if (!debt) {
    p.klass = "new";
    p.line = fmt::format("red and new on {}: {} after {} re-run(s); held, its work item is out", p.to,
                         joined(checks, ", "), p.reruns);
    save_promotion(service, p);
    return PromotionAnswer{PromotionHeld{p.line}};
  }
  p.klass = "debt";
  std::optional<std::string> culprit, culprit_sha;
  if (red.culprit) {
    culprit = *red.culprit;
    // From "unit broke at 1a2b3c4 on staging" this skips the 10 characters of " broke at " and
    // keeps the text up to the next space, "1a2b3c4". If git cannot resolve that word, the culprit
    // text stays but has no commit.
    const size_t broke = red.culprit->find(" broke at ");
    std::string word = broke == std::string::npos ? std::string() : red.culprit->substr(broke + 10);
    word = word.substr(0, word.find(' '));
    if (!word.empty())
      if (auto resolved = git_text(in.mirror, {"rev-parse", "--verify", "-q", word + "^{commit}"}); resolved && !resolved->empty())
        culprit_sha = *resolved;
  } else {
    // With no culprit in the verdict, one is sought between the last landing that passed and the
    // first after it that stood red, which needs them in time order.
    std::vector<const core::MoveVerdict*> by_at = into_source;
    std::stable_sort(by_at.begin(), by_at.end(), [](auto* a, auto* b) { return a->at < b->at; });
    // Gives the outcome of the first red check that the verdict mentions, which may well be a
    // pass.
    auto first_red = [&](const core::MoveVerdict& v) -> std::optional<std::string> {
      for (const std::string& check : checks)
        if (auto o = first_outcome(v, check)) return o;
      return std::nullopt;
    };
    std::optional<size_t> last_green;
    // The index is tested before it is decremented, so an empty list ends at once without wrapping
    // below zero.
    for (size_t i = by_at.size(); i-- > 0;)
      if (passing(first_red(*by_at[i]))) {
        last_green = i;
        break;
      }
    std::optional<size_t> first_standing;
    // For the outcomes green, green, standing, standing the last pass is index 1 and the first
    // standing index 2. Without both ends there is no range to search, and the culprit stays
    // unknown.
    if (last_green)
      for (size_t i = *last_green + 1; i < by_at.size(); ++i)
        if (standing(first_red(*by_at[i]))) {
          first_standing = i;
          break;
        }
    if (last_green && first_standing) {
      // Lists the source branch's own line after the last pass, oldest first, so the front entry
      // is the earliest landing that could have broken it.
      auto list = git_text(in.mirror, {"rev-list", "--first-parent", "--reverse",
                                       fmt::format("{}..{}", by_at[*last_green]->commit, by_at[*first_standing]->to_sha)});
      std::vector<std::string> commits;
      if (list)
        for (size_t at = 0; at < list->size();) {
          // The last line may lack a newline, and empty lines are dropped.
          size_t nl = list->find('\n', at);
          if (nl == std::string::npos) nl = list->size();
          if (nl > at) commits.push_back(list->substr(at, nl - at));
          at = nl + 1;
        }
      if (!commits.empty()) {
        culprit_sha = commits.front();
        const std::string subject = git_text(in.mirror, {"show", "-s", "--format=%s", commits.front()}).value_or("");
        culprit = fmt::format("{} broke at {} on {}{}: {}", joined(checks, ", "), short_sha(commits.front()), in.from,
                              commits.size() != 1 ? fmt::format(" (the first of {} landings since it last passed)",
                                                                commits.size())
                                                  : "",
                              subject);
      }
    }
  }
  p.culprit = culprit;
  p.culprit_sha = culprit ? culprit_sha : std::nullopt;
  // Looks for the newest commit on the source branch that does not contain the culprit, so that
  // the landings before it can still go on.
  p.older.reset();
  uint64_t older_count = 0;
  if (p.culprit_sha) {
    if (auto list = git_text(in.mirror, {"rev-list", "--first-parent", in.tip})) {
      for (size_t at = 0; at < list->size();) {
        size_t nl = list->find('\n', at);
        if (nl == std::string::npos) nl = list->size();
        const std::string commit = list->substr(at, nl - at);
        at = nl + 1;
        // The list runs from newest to oldest, so commits carrying the culprit come first and are
        // skipped. The first one without it ends the walk, and it is kept only if the target does
        // not have it yet.
        if (commit.empty() || commit_in_history(in.mirror, *p.culprit_sha, commit)) continue;
        if (!commit_in_history(in.mirror, commit, in.target_tip)) p.older = commit;
        break;
      }
    }
    if (p.older) {
      auto count = git_text(in.mirror, {"rev-list", "--count", fmt::format("{}..{}", in.target_tip, *p.older)});
      // Stops at the first character that is not a digit and gives 0 for text without a number; at
      // 0 the status line leaves out the part about earlier commits.
      older_count = count ? std::strtoull(count->c_str(), nullptr, 10) : 0;
    }
  }
  // The author name of the culprit commit; it stays empty when no commit was found.
  std::optional<std::string> owner;
  if (p.culprit_sha)
    if (auto name = git_text(in.mirror, {"show", "-s", "--format=%an", *p.culprit_sha}); name && !name->empty())
      owner = *name;
  p.line = fmt::format("red on {} too: {} after {} re-run(s){}; an `us` item went to {}{}", p.from, joined(checks, ", "),
                       p.reruns, culprit ? fmt::format("; {}", *culprit) : "; its culprit is not attributed yet",
                       owner ? *owner : "the repo's developers",
                       p.older && older_count > 0
                           ? fmt::format("; the {} commit(s) before it are promoted meanwhile (at {})", older_count,
                                         short_sha(*p.older))
                           : "");
  core::WorkItem item;
  item.repo = repo.repo;
  item.branch = in.from;
  item.to = target_default;
  item.head = in.tip;
  item.check = fmt::format("debt: {}", joined(checks, ", "));
  std::vector<std::string> repro;
  for (const std::string& check : checks)
    repro.push_back(fmt::format("the check `{}` at {}", check, p.culprit_sha ? *p.culprit_sha : in.tip));
  item.repro = joined(repro, "\n");
  std::vector<std::string> lines = {culprit ? *culprit : "culprit not attributed",
                                    fmt::format("It holds the promotion {} → {} at {}.{}", p.from, p.to,
                                                short_sha(in.tip), owner ? fmt::format(" Owner: {}.", *owner) : "")};
  for (const std::string& e : excerpts) lines.push_back(e);
  item.excerpt = joined(lines, "\n");
  item.failed = tests;
  Work work;
  work.whose = core::Whose::us;
  work.kind = core::WorkKind::fix;
  work.repo = repo.repo;
  // Named after the culprit commit where one is known, so reds at later tips traced to the same
  // commit share one `from`. Otherwise the source branch and the checks make up the name.
  work.from = p.culprit_sha ? fmt::format("regression/{}", p.culprit_sha->substr(0, 8))
                            : fmt::format("debt/{}/{}", p.from, flake_slug(joined(checks, "-")));
  work.to = target_default;
  work.at = now;
  work.items = {item};
  // Raised before the save: on an error the record is not yet stored as "debt", so the next call
  // judges this red again and does not stop at the early return for settled promotions.
  HX_TRY(raise_work(service, repo, work, owner));
  save_promotion(service, p);
  return PromotionAnswer{PromotionHeld{p.line}};
}

}  // namespace halvorix::daemon
