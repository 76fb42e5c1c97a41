#include "forge/history_pages.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "forge/forge_helpers.hpp"

namespace halvorix::forge {

namespace detail_history_pages {

using json = nlohmann::json;

const json& at_path(const json& v, std::initializer_list<std::string_view> path) {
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

std::string text(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }
std::string text_at(const json& v, std::initializer_list<std::string_view> path) { return text(at_path(v, path)); }

std::optional<uint64_t> time_of(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return parse_rfc3339_seconds(v.get<std::string>());
}
uint64_t time_or_0(const json& v) { return time_of(v).value_or(0); }

std::optional<uint64_t> whole(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

std::string id_text(const json& v) {
  if (auto n = whole(v)) return std::to_string(*n);
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_string()) return v.get<std::string>();
  return "0";
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const json& items(const json& v) {
  static const json empty = json::array();
  return v.is_array() ? v : empty;
}

std::string_view event_kind(std::string_view type) {
  static constexpr std::pair<std::string_view, std::string_view> kinds[] = {
      {"ClosedEvent", "closed"},         {"MergedEvent", "merged"},
      {"LabeledEvent", "labeled"},       {"UnlabeledEvent", "unlabeled"},
      {"ReopenedEvent", "reopened"},     {"ReadyForReviewEvent", "ready"},
      {"ConvertToDraftEvent", "draft"},  {"BaseRefChangedEvent", "base_changed"},
      {"AddedToMergeQueueEvent", "queued"}, {"RemovedFromMergeQueueEvent", "dequeued"},
      {"HeadRefForcePushedEvent", "force_pushed"}};
  for (const auto& [t, k] : kinds)
    if (t == type) return k;
  return {};
}

HistoryRun rest_run(const json& r, std::string_view source) {
  HistoryRun run;
  run.id = id_text(at_path(r, {"id"}));
  run.source = source;
  run.name = text_at(r, {"name"});
  run.workflow = at_path(r, {"workflow_name"}).is_string() ? text_at(r, {"workflow_name"}) : run.name;
  run.head_sha = text_at(r, {"head_sha"});
  run.head_branch = text_at(r, {"head_branch"});
  run.event = text_at(r, {"event"});
  const json& prs = at_path(r, {"pull_requests"});
  if (prs.is_array() && !prs.empty()) run.change = whole(at_path(prs[0], {"number"}));
  const std::string conclusion = text_at(r, {"conclusion"});
  run.conclusion = !conclusion.empty() ? conclusion : text_at(r, {"status"});
  run.started = time_of(at_path(r, {"run_started_at"}));
  if (!run.started) run.started = time_of(at_path(r, {"started_at"}));
  if (at_path(r, {"completed_at"}).is_string()) run.completed = time_of(at_path(r, {"completed_at"}));
  else if (text_at(r, {"status"}) == "completed") run.completed = time_of(at_path(r, {"updated_at"}));
  const auto attempt = whole(at_path(r, {"run_attempt"}));
  run.attempt = attempt ? static_cast<uint32_t>(*attempt) : 1;
  if (auto id = whole(at_path(r, {"run_id"}))) run.run_id = std::to_string(*id);
  return run;
}

void check_rule(const json& commit, std::optional<uint64_t> change, HistoryRecords& out) {
  const std::string oid = text_at(commit, {"oid"});
  for (const json& suite : items(at_path(commit, {"checkSuites", "nodes"}))) {
    const std::string slug = text_at(suite, {"app", "slug"});
    const json& wr = at_path(suite, {"workflowRun"});
    const json& runs = at_path(suite, {"checkRuns", "nodes"});
    for (const json& cr : items(runs)) {
      HistoryRun run;
      run.change = change;
      run.id = id_text(at_path(cr, {"databaseId"}));
      run.source = slug.empty() ? "check" : slug == "github-actions" ? "actions-job" : slug;
      run.name = text_at(cr, {"name"});
      run.workflow = text_at(wr, {"workflow", "name"});
      run.head_sha = oid;
      run.event = lower(text_at(wr, {"event"}));
      run.conclusion = lower(at_path(cr, {"conclusion"}).is_string() ? text_at(cr, {"conclusion"}) : text_at(cr, {"status"}));
      run.started = time_of(at_path(cr, {"startedAt"}));
      run.completed = time_of(at_path(cr, {"completedAt"}));
      if (auto id = whole(at_path(wr, {"databaseId"}))) run.run_id = std::to_string(*id);
      out.runs.push_back(std::move(run));
    }
    const auto total = whole(at_path(suite, {"checkRuns", "totalCount"}));
    if (total && *total > items(runs).size())
      if (auto id = whole(at_path(wr, {"databaseId"}))) out.jobs_wanted.push_back(std::to_string(*id));
  }
  for (const json& ctx : items(at_path(commit, {"status", "contexts"}))) {
    HistoryRun run;
    run.change = change;
    run.id = fmt::format("{}:{}", oid, text_at(ctx, {"context"}));
    run.source = "status";
    run.name = text_at(ctx, {"context"});
    run.head_sha = oid;
    run.conclusion = lower(text_at(ctx, {"state"}));
    if (run.conclusion != "expected" && run.conclusion != "pending") run.completed = time_of(at_path(ctx, {"createdAt"}));
    out.runs.push_back(std::move(run));
  }
}

HistoryChange github_change(const json& n, uint64_t number) {
  HistoryChange c;
  c.number = number;
  c.author = text_at(n, {"author", "login"});
  c.created = time_or_0(at_path(n, {"createdAt"}));
  c.updated = time_or_0(at_path(n, {"updatedAt"}));
  c.closed = time_of(at_path(n, {"closedAt"}));
  c.merged = time_of(at_path(n, {"mergedAt"}));
  c.merged_by = text_at(n, {"mergedBy", "login"});
  c.base = text_at(n, {"baseRefName"});
  c.head = text_at(n, {"headRefName"});
  c.head_oid = text_at(n, {"headRefOid"});
  c.merge_commit = text_at(n, {"mergeCommit", "oid"});
  for (const json& l : items(at_path(n, {"labels", "nodes"})))
    if (at_path(l, {"name"}).is_string()) c.labels.push_back(text_at(l, {"name"}));
  c.draft = at_path(n, {"isDraft"}) == json(true);
  c.cross_repo = at_path(n, {"isCrossRepository"}) == json(true);
  for (const json& e : items(at_path(n, {"log", "nodes"})))
    c.commits.push_back(HistoryCommit{text_at(e, {"commit", "oid"}), time_or_0(at_path(e, {"commit", "committedDate"}))});
  for (const json& e : items(at_path(n, {"timelineItems", "nodes"}))) {
    const std::string_view kind = event_kind(text_at(e, {"__typename"}));
    const auto at = time_of(at_path(e, {"createdAt"}));
    if (kind.empty() || !at) continue;
    TimelineEvent ev;
    ev.kind = kind;
    ev.actor = text_at(e, {"actor", "login"});
    for (const auto& p : {std::initializer_list<std::string_view>{"afterCommit", "oid"},
                          std::initializer_list<std::string_view>{"commit", "oid"},
                          std::initializer_list<std::string_view>{"currentRefName"},
                          std::initializer_list<std::string_view>{"label", "name"},
                          std::initializer_list<std::string_view>{"reason"}})
      if (at_path(e, p).is_string()) {
        ev.detail = text_at(e, p);
        break;
      }
    ev.at = *at;
    c.timeline.push_back(std::move(ev));
  }
  return c;
}

void gitea_status(const json& s, std::optional<uint64_t> change, std::string sha, HistoryRecords& out) {
  HistoryRun run;
  run.change = change;
  run.conclusion = at_path(s, {"status"}).is_string() ? text_at(s, {"status"}) : text_at(s, {"state"});
  run.id = id_text(at_path(s, {"id"}));
  run.source = "status";
  run.name = text_at(s, {"context"});
  run.head_sha = std::move(sha);
  run.started = time_of(at_path(s, {"created_at"}));
  if (run.conclusion != "pending") run.completed = time_of(at_path(s, {"updated_at"}));
  out.runs.push_back(std::move(run));
}

}  // namespace detail_history_pages

using namespace detail_history_pages;

Result<HistoryRecords> parse_history_page(std::string_view forge, std::string_view stream, std::string_view page) {
  json v = json::parse(page, nullptr, false);
  if (v.is_discarded()) return fail(Error("the text is not JSON").context("a history page"));
  HistoryRecords out;
  if (stream == "runs") {
    for (const json& r : items(at_path(v, {"workflow_runs"}))) out.runs.push_back(rest_run(r, "actions"));
  } else if (forge == "github" && stream == "jobs") {
    for (const json& r : items(at_path(v, {"jobs"}))) out.runs.push_back(rest_run(r, "actions-job"));
  } else if (forge == "github" && stream == "changes") {
    for (const json& n : items(at_path(v, {"data", "search", "nodes"}))) {
      const auto number = whole(at_path(n, {"number"}));
      if (!number) continue;
      out.changes.push_back(github_change(n, *number));
      for (const json& r : items(at_path(n, {"reviews", "nodes"})))
        out.reviews.push_back(HistoryReview{*number, time_or_0(at_path(r, {"submittedAt"})),
                                            id_text(at_path(r, {"databaseId"})), text_at(r, {"author", "login"}),
                                            lower(text_at(r, {"state"})), text_at(r, {"commit", "oid"})});
      for (const json& t : items(at_path(n, {"tip", "nodes"}))) check_rule(at_path(t, {"commit"}), *number, out);
    }
  } else if (forge == "github" && stream == "checks") {
    const json& repo = at_path(v, {"data", "repository"});
    if (repo.is_object())
      for (auto it = repo.begin(); it != repo.end(); ++it)
        if (at_path(it.value(), {"oid"}).is_string()) check_rule(it.value(), std::nullopt, out);
  } else if (forge == "gitea" && stream == "changes") {
    for (const json& p : items(at_path(v, {"pulls"}))) {
      HistoryChange c;
      c.number = whole(at_path(p, {"number"})).value_or(0);
      c.author = text_at(p, {"user", "login"});
      c.created = time_or_0(at_path(p, {"created_at"}));
      c.updated = time_or_0(at_path(p, {"updated_at"}));
      c.closed = time_of(at_path(p, {"closed_at"}));
      c.merged = time_of(at_path(p, {"merged_at"}));
      c.merged_by = text_at(p, {"merged_by", "login"});
      c.base = text_at(p, {"base", "ref"});
      c.head = text_at(p, {"head", "ref"});
      c.head_oid = text_at(p, {"head", "sha"});
      c.merge_commit = text_at(p, {"merge_commit_sha"});
      for (const json& l : items(at_path(p, {"labels"})))
        if (at_path(l, {"name"}).is_string()) c.labels.push_back(text_at(l, {"name"}));
      c.draft = at_path(p, {"draft"}) == json(true);
      c.cross_repo = at_path(p, {"head", "repo", "full_name"}) != at_path(p, {"base", "repo", "full_name"});
      const std::string key = std::to_string(c.number);
      for (const json& r : items(at_path(v, {"reviews", key})))
        out.reviews.push_back(HistoryReview{c.number, time_or_0(at_path(r, {"submitted_at"})), id_text(at_path(r, {"id"})),
                                            text_at(r, {"user", "login"}), lower(text_at(r, {"state"})),
                                            text_at(r, {"commit_id"})});
      for (const json& s : items(at_path(v, {"statuses", c.head_oid}))) gitea_status(s, c.number, c.head_oid, out);
      out.changes.push_back(std::move(c));
    }
  } else if (forge == "gitea" && stream == "checks") {
    const json& statuses = at_path(v, {"statuses"});
    if (statuses.is_object())
      for (auto it = statuses.begin(); it != statuses.end(); ++it)
        for (const json& s : items(it.value())) gitea_status(s, std::nullopt, it.key(), out);
  }
  return out;
}

std::string format_rfc3339_utc(uint64_t secs) {
  const int64_t days = static_cast<int64_t>(secs / 86400);
  const uint64_t rem = secs % 86400;
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rem / 3600, rem % 3600 / 60, rem % 60);
}

}  // namespace halvorix::forge
