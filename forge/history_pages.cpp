/*
 * Turns stored pages of forge history into uniform records of changes, reviews, commits, timeline
 * events and runs. parse_history_page picks a reader by forge and stream, and the readers fetch
 * members through small lookup helpers that yield null, empty text or zero where a member is
 * missing, so an incomplete row rarely costs the page. GitHub pages come in REST or GraphQL form,
 * Gitea pages as one object that joins pulls with their reviews and statuses. Further helpers
 * build the aliased GraphQL query for a list of commits, find repeated JSON keys and format times.
 */
#include "forge/history_pages.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "forge/forge_helpers.hpp"

namespace halvorix::forge {

namespace detail_history_pages {

using json = nlohmann::json;

// Follows the path one object at a time and gives a shared null as soon as a step is missing or is
// no object. The result refers into `v` or to that null, so `v` must outlive it and must not be a
// temporary whose result is kept.
const json& hp_at(const json& v, std::initializer_list<std::string_view> path) {
  static const json null_value;
  const json* cur = &v;
  for (std::string_view k : path) {
    if (!cur->is_object()) return null_value;
    auto it = cur->find(k);
    if (it == cur->end()) return null_value;
    cur = &*it;
  }
  return *cur;
}

std::string hp_text(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }
std::string hp_text_at(const json& v, std::initializer_list<std::string_view> path) { return hp_text(hp_at(v, path)); }

// None stands for a missing or non-textual time. Records use it where absence has a meaning, such
// as a change not yet closed.
std::optional<uint64_t> hp_time(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return parse_rfc3339_seconds(v.get<std::string>());
}
// For times a record must have: a missing one becomes 0, which a reader cannot tell from the epoch
// itself.
uint64_t hp_time0(const json& v) { return hp_time(v).value_or(0); }

// The parser stores non-negative integers as unsigned; the second test covers values held as
// signed. Negative numbers, fractions and numbers written as strings give none.
std::optional<uint64_t> hp_whole(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// A non-negative whole number in decimal; "0" for anything else.
std::string hp_id(const json& v) {
  if (auto n = hp_whole(v)) return std::to_string(*n);
  return "0";
}

std::string hp_lower(std::string s) {
  // The cast to unsigned char is required: tolower is undefined for a negative char, which a byte
  // above 127 can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Lets callers loop over a missing or null list without a test of their own. The empty array is
// static because a reference to it is returned.
const json& hp_items(const json& v) {
  static const json empty = json::array();
  return v.is_array() ? v : empty;
}

std::string_view hp_event_kind(std::string_view type) {
  static constexpr std::pair<std::string_view, std::string_view> kinds[] = {
      {"ClosedEvent", "closed"},         {"MergedEvent", "merged"},
      {"LabeledEvent", "labeled"},       {"UnlabeledEvent", "unlabeled"},
      {"ReopenedEvent", "reopened"},     {"ReadyForReviewEvent", "ready"},
      {"ConvertToDraftEvent", "draft"},  {"BaseRefChangedEvent", "base_changed"},
      {"AddedToMergeQueueEvent", "queued"}, {"RemovedFromMergeQueueEvent", "dequeued"},
      {"HeadRefForcePushedEvent", "force_pushed"}};
  // A type outside the table gives an empty name, which hp_timeline takes as the sign to drop the
  // event.
  for (const auto& [t, k] : kinds)
    if (t == type) return k;
  return {};
}

// Serves both workflow runs and their jobs, whose REST rows differ in a few names. Each difference
// is settled by trying one name and then the other, and `source` tells the two kinds apart
// afterwards.
HistoryRun hp_rest_run(const json& r, std::string_view source) {
  HistoryRun run;
  run.id = hp_id(hp_at(r, {"id"}));
  run.source = source;
  run.name = hp_text_at(r, {"name"});
  // A job names its workflow in a member of its own. A row without that member is taken as the
  // workflow run itself, whose name serves for both.
  run.workflow = hp_at(r, {"workflow_name"}).is_string() ? hp_text_at(r, {"workflow_name"}) : run.name;
  run.head_sha = hp_text_at(r, {"head_sha"});
  run.head_branch = hp_text_at(r, {"head_branch"});
  run.event = hp_text_at(r, {"event"});
  const json& prs = hp_at(r, {"pull_requests"});
  // The first pull request listed is taken. A run tied to none keeps `change` unset.
  if (prs.is_array() && !prs.empty()) run.change = hp_whole(hp_at(prs[0], {"number"}));
  const std::string conclusion = hp_text_at(r, {"conclusion"});
  // Until a run ends its conclusion is null, so the status, such as "in_progress", stands in for
  // it.
  run.conclusion = !conclusion.empty() ? conclusion : hp_text_at(r, {"status"});
  run.started = hp_time(hp_at(r, {"run_started_at"}));
  if (!run.started) run.started = hp_time(hp_at(r, {"started_at"}));
  // A row with no completed_at gets its last update as the end, but only when its status says it
  // has ended. Otherwise a run still going would appear finished at its latest change.
  if (hp_at(r, {"completed_at"}).is_string()) run.completed = hp_time(hp_at(r, {"completed_at"}));
  else if (hp_text_at(r, {"status"}) == "completed") run.completed = hp_time(hp_at(r, {"updated_at"}));
  const auto attempt = hp_whole(hp_at(r, {"run_attempt"}));
  // A row that does not count attempts is taken as the first.
  run.attempt = attempt ? static_cast<uint32_t>(*attempt) : 1;
  if (auto id = hp_whole(hp_at(r, {"run_id"}))) run.run_id = std::to_string(*id);
  return run;
}

// Appends the runs of one commit from two places, the check suites and the older commit statuses.
// `change` is passed through unchanged and is none when the commit was asked for by its sha and
// not through a change.
void hp_check_rule(const json& commit, std::optional<uint64_t> change, HistoryRecords& out) {
  const std::string oid = hp_text_at(commit, {"oid"});
  for (const json& suite : hp_items(hp_at(commit, {"checkSuites", "nodes"}))) {
    const std::string slug = hp_text_at(suite, {"app", "slug"});
    const json& wr = hp_at(suite, {"workflowRun"});
    const json& runs = hp_at(suite, {"checkRuns", "nodes"});
    for (const json& cr : hp_items(runs)) {
      HistoryRun run;
      run.change = change;
      run.id = hp_id(hp_at(cr, {"databaseId"}));
      // Without an app the source is "check", for GitHub Actions it is the same "actions-job" that
      // REST jobs get, and for another app it is the app's slug.
      run.source = slug.empty() ? "check" : slug == "github-actions" ? "actions-job" : slug;
      run.name = hp_text_at(cr, {"name"});
      run.workflow = hp_text_at(wr, {"workflow", "name"});
      run.head_sha = oid;
      run.event = hp_lower(hp_text_at(wr, {"event"}));
      // GraphQL writes these words in capitals, REST in small letters. Lowering turns "SUCCESS"
      // into "success", so records from both compare equal.
      run.conclusion = hp_lower(hp_at(cr, {"conclusion"}).is_string() ? hp_text_at(cr, {"conclusion"}) : hp_text_at(cr, {"status"}));
      run.started = hp_time(hp_at(cr, {"startedAt"}));
      run.completed = hp_time(hp_at(cr, {"completedAt"}));
      if (auto id = hp_whole(hp_at(wr, {"databaseId"}))) run.run_id = std::to_string(*id);
      out.runs.push_back(std::move(run));
    }
    const auto total = hp_whole(hp_at(suite, {"checkRuns", "totalCount"}));
    // The suite holds more runs than the page brought: with a total of 120 and 100 nodes, 20 are
    // missing. The workflow run's id is then noted so that its jobs can be fetched separately; a
    // suite without such an id cannot be noted.
    if (total && *total > hp_items(runs).size())
      if (auto id = hp_whole(hp_at(wr, {"databaseId"}))) out.jobs_wanted.push_back(std::to_string(*id));
  }
  for (const json& ctx : hp_items(hp_at(commit, {"status", "contexts"}))) {
    HistoryRun run;
    run.change = change;
    // A status context has no number in this answer, so the id is made of the sha and the context,
    // which stays the same each time the page is read.
    run.id = fmt::format("{}:{}", oid, hp_text_at(ctx, {"context"}));
    run.source = "status";
    run.name = hp_text_at(ctx, {"context"});
    run.head_sha = oid;
    run.conclusion = hp_lower(hp_text_at(ctx, {"state"}));
    // Both words mean that the outcome is still open, so there is no completion time. For other
    // states the time the status was posted is the end.
    if (run.conclusion != "expected" && run.conclusion != "pending") run.completed = hp_time(hp_at(ctx, {"createdAt"}));
    out.runs.push_back(std::move(run));
  }
}

// The caller has already checked the number. Reviews and the checks of the tip sit in the same
// node but are records of their own, so parse_history_page reads them and not this function.
HistoryChange hp_github_change(const json& n, uint64_t number) {
  HistoryChange c;
  c.number = number;
  c.author = hp_text_at(n, {"author", "login"});
  c.created = hp_time0(hp_at(n, {"createdAt"}));
  c.updated = hp_time0(hp_at(n, {"updatedAt"}));
  c.closed = hp_time(hp_at(n, {"closedAt"}));
  c.merged = hp_time(hp_at(n, {"mergedAt"}));
  c.merged_by = hp_text_at(n, {"mergedBy", "login"});
  c.base = hp_text_at(n, {"baseRefName"});
  c.head = hp_text_at(n, {"headRefName"});
  c.head_oid = hp_text_at(n, {"headRefOid"});
  c.merge_commit = hp_text_at(n, {"mergeCommit", "oid"});
  c.labels = history_labels(hp_at(n, {"labels", "nodes"}));
  // Compared with a JSON true, so null, a missing member or the text "true" all count as false.
  c.draft = hp_at(n, {"isDraft"}) == json(true);
  c.cross_repo = hp_at(n, {"isCrossRepository"}) == json(true);
  c.commits = history_commits(hp_at(n, {"log", "nodes"}));
  c.timeline = history_timeline(hp_at(n, {"timelineItems", "nodes"}));
  return c;
}

std::vector<TimelineEvent> hp_timeline(const json& nodes) {
  std::vector<TimelineEvent> out;
  for (const json& e : hp_items(nodes)) {
    const std::string_view kind = hp_event_kind(hp_text_at(e, {"__typename"}));
    const auto at = hp_time(hp_at(e, {"createdAt"}));
    // An event needs both a known kind and a readable time; without either it is left out, since
    // it could not be named or placed.
    if (kind.empty() || !at) continue;
    TimelineEvent ev;
    ev.kind = kind;
    ev.actor = hp_text_at(e, {"actor", "login"});
    for (const auto& p : {std::initializer_list<std::string_view>{"afterCommit", "oid"},
                          std::initializer_list<std::string_view>{"commit", "oid"},
                          std::initializer_list<std::string_view>{"currentRefName"},
                          std::initializer_list<std::string_view>{"label", "name"},
                          std::initializer_list<std::string_view>{"reason"}})
      if (hp_at(e, p).is_string()) {
        ev.detail = hp_text_at(e, p);
        break;
      }
    ev.at = *at;
    out.push_back(std::move(ev));
  }
  return out;
}

HistoryRun hp_status_check(const json& s, std::optional<uint64_t> change, std::string sha) {
  HistoryRun run;
  run.change = change;
  // Takes the state from `status` or, when that is no string, from `state`, so rows using either
  // name can be read.
  run.conclusion = hp_at(s, {"status"}).is_string() ? hp_text_at(s, {"status"}) : hp_text_at(s, {"state"});
  run.id = hp_id(hp_at(s, {"id"}));
  run.source = "status";
  run.name = hp_text_at(s, {"context"});
  run.head_sha = std::move(sha);
  run.started = hp_time(hp_at(s, {"created_at"}));
  // A pending status has an update time as well, but that is not an end.
  if (run.conclusion != "pending") run.completed = hp_time(hp_at(s, {"updated_at"}));
  return run;
}

}  // namespace detail_history_pages

using namespace detail_history_pages;

// Text that is not JSON is the one error. An unknown pair of forge and stream, or a page without
// the expected list, gives empty records, so a caller cannot see a misspelt stream from the
// result.
Result<HistoryRecords> parse_history_page(std::string_view forge, std::string_view stream, std::string_view page) {
  // The `false` turns off exceptions: bad text yields a discarded value, tested next, instead of a
  // throw.
  json v = json::parse(page, nullptr, false);
  if (v.is_discarded()) return fail(Error("the text is not JSON").context("a history page"));
  HistoryRecords out;
  // The forge is not asked here, so runs of both forges are read alike and get the source
  // "actions".
  if (stream == "runs") {
    for (const json& r : hp_items(hp_at(v, {"workflow_runs"}))) out.runs.push_back(hp_rest_run(r, "actions"));
  } else if (forge == "github" && stream == "jobs") {
    for (const json& r : hp_items(hp_at(v, {"jobs"}))) out.runs.push_back(hp_rest_run(r, "actions-job"));
  } else if (forge == "github" && stream == "changes") {
    for (const json& n : hp_items(hp_at(v, {"data", "search", "nodes"}))) {
      const auto number = hp_whole(hp_at(n, {"number"}));
      // Without a number neither the change nor its reviews and checks could be tied together, so
      // the whole node is passed over.
      if (!number) continue;
      out.changes.push_back(hp_github_change(n, *number));
      for (HistoryReview& r : history_reviews(hp_at(n, {"reviews", "nodes"}), *number)) out.reviews.push_back(std::move(r));
      // The tip's checks are given the change's number, unlike those of the "checks" stream below,
      // which are asked for by commit and belong to no known change.
      history_tip_checks(hp_at(n, {"tip", "nodes"}), *number, out);
    }
  } else if (forge == "github" && stream == "checks") {
    for (const json* commit : aliased_commits(hp_at(v, {"data", "repository"}))) hp_check_rule(*commit, std::nullopt, out);
  } else if (forge == "gitea" && stream == "changes") {
    for (const json& p : hp_items(hp_at(v, {"pulls"}))) {
      HistoryChange c;
      c.number = hp_whole(hp_at(p, {"number"})).value_or(0);
      c.author = hp_text_at(p, {"user", "login"});
      c.created = hp_time0(hp_at(p, {"created_at"}));
      c.updated = hp_time0(hp_at(p, {"updated_at"}));
      c.closed = hp_time(hp_at(p, {"closed_at"}));
      c.merged = hp_time(hp_at(p, {"merged_at"}));
      c.merged_by = hp_text_at(p, {"merged_by", "login"});
      c.base = hp_text_at(p, {"base", "ref"});
      c.head = hp_text_at(p, {"head", "ref"});
      c.head_oid = hp_text_at(p, {"head", "sha"});
      c.merge_commit = hp_text_at(p, {"merge_commit_sha"});
      c.labels = history_labels(hp_at(p, {"labels"}));
      c.draft = hp_at(p, {"draft"}) == json(true);
      // Compares the full names of the two repositories. If the head's repository is gone, its
      // null differs from the base's name and the change counts as coming from elsewhere.
      c.cross_repo = hp_at(p, {"head", "repo", "full_name"}) != hp_at(p, {"base", "repo", "full_name"});
      // The page keeps reviews in an object keyed by the change's number as text: the reviews of
      // change 42 are under "42". Statuses are keyed by head sha in the same way.
      const std::string key = std::to_string(c.number);
      for (const json& r : hp_items(hp_at(v, {"reviews", key})))
        out.reviews.push_back(HistoryReview{c.number, hp_time0(hp_at(r, {"submitted_at"})), hp_id(hp_at(r, {"id"})),
                                            hp_text_at(r, {"user", "login"}), hp_lower(hp_text_at(r, {"state"})),
                                            hp_text_at(r, {"commit_id"})});
      for (HistoryRun& r : history_status_checks(hp_at(v, {"statuses", c.head_oid}), c.head_oid, c.number))
        out.runs.push_back(std::move(r));
      // Has to come last: the lines above still read the number and the head sha, which the move
      // takes away.
      out.changes.push_back(std::move(c));
    }
  } else if (forge == "gitea" && stream == "checks") {
    const json& statuses = hp_at(v, {"statuses"});
    // The keys are the commit shas, so the value must be an object; calling key() on an array's
    // iterator would throw.
    if (statuses.is_object())
      for (auto it = statuses.begin(); it != statuses.end(); ++it)
        for (HistoryRun& r : history_status_checks(it.value(), it.key(), std::nullopt)) out.runs.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> history_labels(const json& nodes) {
  std::vector<std::string> out;
  for (const json& l : hp_items(nodes))
    if (hp_at(l, {"name"}).is_string()) out.push_back(hp_text_at(l, {"name"}));
  return out;
}

// Keeps the order of the nodes. A missing sha becomes empty text and a missing date 0, so the
// count matches the input.
std::vector<HistoryCommit> history_commits(const json& nodes) {
  std::vector<HistoryCommit> out;
  for (const json& e : hp_items(nodes))
    out.push_back(HistoryCommit{hp_text_at(e, {"commit", "oid"}), hp_time0(hp_at(e, {"commit", "committedDate"}))});
  return out;
}

// The GraphQL counterpart of the Gitea review reading in parse_history_page. States are lowered
// here too, so "APPROVED" becomes "approved" for both forges.
std::vector<HistoryReview> history_reviews(const json& nodes, uint64_t number) {
  std::vector<HistoryReview> out;
  for (const json& r : hp_items(nodes))
    out.push_back(HistoryReview{number, hp_time0(hp_at(r, {"submittedAt"})), hp_id(hp_at(r, {"databaseId"})),
                                hp_text_at(r, {"author", "login"}), hp_lower(hp_text_at(r, {"state"})),
                                hp_text_at(r, {"commit", "oid"})});
  return out;
}

std::vector<TimelineEvent> history_timeline(const json& nodes) { return hp_timeline(nodes); }

void history_tip_checks(const json& nodes, uint64_t number, HistoryRecords& out) {
  // Each node wraps its commit in one more object, which is taken off here because hp_check_rule
  // expects the commit itself.
  for (const json& t : hp_items(nodes)) hp_check_rule(hp_at(t, {"commit"}), number, out);
}

// The sha comes from the caller because it is the key the statuses were stored under; it is copied
// into each run.
std::vector<HistoryRun> history_status_checks(const json& statuses, std::string_view commit,
                                              std::optional<uint64_t> change) {
  std::vector<HistoryRun> out;
  for (const json& s : hp_items(statuses)) out.push_back(hp_status_check(s, change, std::string(commit)));
  return out;
}

// The pointers lead into `repository`, which must stay alive and unchanged while they are used. By
// byte order "c10" comes before "c2", so the position in the result is not the number of the
// alias.
std::vector<const json*> aliased_commits(const json& repository) {
  std::vector<const json*> out;
  if (!repository.is_object()) return out;
  // The object's members come in ascending byte order of their names.
  for (auto it = repository.begin(); it != repository.end(); ++it)
    if (hp_at(it.value(), {"oid"}).is_string()) out.push_back(&it.value());
  return out;
}

// Splits at commas and keeps the parts that look like a sha, dropping the rest silently.
// "abc1234,xyz,12" gives just "abc1234": "xyz" is not hexadecimal and "12" is too short.
std::vector<std::string> cursor_shas(std::string_view cursor) {
  std::vector<std::string> out;
  while (true) {
    const size_t comma = cursor.find(',');
    // At the last part `comma` is npos, and substr then takes the whole rest.
    const std::string_view part = cursor.substr(0, comma);
    if (part.size() >= 7 &&
        std::all_of(part.begin(), part.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    cursor.remove_prefix(comma + 1);
  }
  return out;
}

// Pairs each item with a running number beginning at `first`: two items with `first` 5 get 5 and
// 6. Numbering on from an earlier batch keeps the aliases made from them distinct.
std::vector<std::pair<size_t, std::string>> numbered(const std::vector<std::string>& items, size_t first) {
  std::vector<std::pair<size_t, std::string>> out;
  for (const std::string& item : items) out.emplace_back(first++, item);
  return out;
}

void aliased_commit_parts(const std::vector<std::pair<size_t, std::string>>& commits, std::string& query) {
  // For number 0 and sha abc1234 this appends `c0:object(oid:"abc1234"){...on Commit{...Checks}}`.
  // The doubled braces are fmt's way of writing one. The sha goes in as it is, so it must hold no
  // quotes, which the hexadecimal parts from cursor_shas fulfil. The query around it has to define
  // the fragment Checks.
  for (const auto& [i, sha] : commits) query += fmt::format("c{}:object(oid:\"{}\"){{...on Commit{{...Checks}}}}", i, sha);
}

// A parsed object keeps one value per key, so a repeat can be seen only while the text is being
// read. The parser's callback keeps one set of names per open object, innermost last; the same key
// in two different objects is therefore no duplicate.
std::optional<std::string> first_duplicate_key(std::string_view text) {
  std::vector<std::set<std::string>> open;
  std::optional<std::string> found;
  const json::parser_callback_t note = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (event == json::parse_event_t::key && !open.empty() && !found) {
      std::string key = parsed.get<std::string>();
      // insert reports false for a name already in the set. In {"a":1,"b":{"a":2},"a":3} the inner
      // "a" falls into its own set, which is dropped at the closing brace, and the third "a" is
      // the one found.
      if (!open.back().insert(key).second) found = std::move(key);
    }
    // True tells the parser to keep the value and go on; the search does not cut the reading
    // short.
    return true;
  };
  // Without exceptions, broken text just ends the parse, and a duplicate met before that point is
  // still returned. None therefore does not prove that the text is valid JSON.
  const json parsed = json::parse(text, note, false);
  (void)parsed;
  return found;
}

std::string format_rfc3339_utc(uint64_t secs) {
  // Whole days give the date and the remainder the time of day. For 86461 that is day 1 and 61
  // seconds, written as 1970-01-02T00:01:01Z.
  const core::CivilDate c = core::civil_from_days(static_cast<int64_t>(secs / 86400));
  const uint64_t rem = secs % 86400;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, rem / 3600, rem % 3600 / 60,
                     rem % 60);
}

}  // namespace halvorix::forge
