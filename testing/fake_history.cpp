/*
 * Answers GitHub's GraphQL and REST reads of past pull requests, check runs and CI runs from a
 * FakeHistory held in memory. Both entry points take the history as const and return an HTTP
 * status with a JSON body, or nullopt when the request is not theirs, which leaves it to the
 * caller. The same stored checks feed both: GraphQL groups them into check suites per commit, REST
 * folds them into workflow runs and lists them as jobs. Helper rows hold pointers into the
 * history, so it must not change while an answer is being built.
 */
#include "testing/fake_history.hpp"

#include <algorithm>
#include <regex>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "testing/fake_forge_kit.hpp"

namespace halvorix::testing {

namespace detail_fake_history {

using json = nlohmann::json;
using fake_kit::time_text;

// Seconds of "YYYY-MM-DDTHH:MM:SSZ".
uint64_t secs_of(const std::string& t) {
  // Text with fewer than six readable fields gives 0, so a date without a time counts as 0, not as
  // midnight. The fields are taken as UTC: "1970-01-02T00:00:01Z" gives 1 * 86400 + 1 = 86401.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (std::sscanf(t.c_str(), "%d-%d-%dT%d:%d:%dZ", &y, &mo, &d, &h, &mi, &s) != 6) return 0;
  return static_cast<uint64_t>(core::days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s);
}

json opt_time(const std::optional<uint64_t>& t) { return t ? json(time_text(*t)) : json(nullptr); }

// The checks of one commit in GraphQL's shape. A commit without checks still gets an object, with
// an empty list of suites.
json checks_of(const FakeHistory& h, const std::string& sha) {
  // One suite per pair of app and run id, so two runs of the same app stay apart. The map sorts
  // suites by app, then run id; within a suite the checks keep their order in the history.
  std::map<std::pair<std::string, uint64_t>, std::vector<const FakeHistoryCheck*>> suites;
  for (const auto& c : h.checks)
    if (c.sha == sha) suites[{c.app, c.run_id}].push_back(&c);
  json nodes = json::array();
  for (const auto& [key, list] : suites) {
    json runs = json::array();
    // GraphQL gets the conclusion in upper case, while the REST answers send it as stored.
    for (const auto* c : list)
      runs.push_back({{"databaseId", c->id}, {"name", c->name}, {"conclusion", fake_kit::upper(c->conclusion)},
                      {"status", "COMPLETED"}, {"startedAt", time_text(c->started)},
                      {"completedAt", time_text(c->completed)}});
    // Run id 0 marks a check that belongs to no workflow run, so the link is null. Otherwise the
    // first check speaks for the suite's event and workflow name.
    json wr = key.second ? json{{"databaseId", key.second}, {"runNumber", key.second}, {"event", list[0]->event},
                                {"workflow", {{"name", list[0]->workflow}}}}
                         : json(nullptr);
    nodes.push_back({{"app", {{"slug", key.first}}},
                     {"workflowRun", wr},
                     {"checkRuns", {{"totalCount", list.size()}, {"nodes", runs}}}});
  }
  return json{{"oid", sha}, {"checkSuites", {{"nodes", nodes}}}, {"status", nullptr}};
}

// Lists go out whole, without page info. The pull's commits stand under the key "log", and "tip"
// appears only when the query asked for it.
json pull_node(const FakeHistory& h, const FakeHistoryPull& p, bool tip) {
  json labels = json::array();
  for (const auto& l : p.labels) labels.push_back({{"name", l}});
  json reviews = json::array();
  for (const auto& r : p.reviews)
    reviews.push_back({{"databaseId", r.id}, {"author", {{"login", r.author}}}, {"state", r.state},
                       {"submittedAt", time_text(r.submitted)}, {"commit", {{"oid", r.commit}}}});
  json commits = json::array();
  for (const auto& [sha, at] : p.commits) commits.push_back({{"commit", {{"oid", sha}, {"committedDate", time_text(at)}}}});
  json timeline = json::array();
  for (const auto& e : p.timeline) {
    json n{{"__typename", e.type}, {"createdAt", time_text(e.at)}, {"actor", {{"login", e.actor}}}};
    // The event's detail is read by its type: a label name for label events, a commit id for a
    // merge. For other types it is not sent.
    if (e.type == "LabeledEvent" || e.type == "UnlabeledEvent") n["label"] = {{"name", e.detail}};
    if (e.type == "MergedEvent") n["commit"] = {{"oid", e.detail}};
    timeline.push_back(std::move(n));
  }
  json node{{"number", p.number},
            {"createdAt", time_text(p.created)},
            {"updatedAt", time_text(p.updated)},
            {"closedAt", opt_time(p.closed)},
            {"mergedAt", opt_time(p.merged)},
            {"isDraft", false},
            {"isCrossRepository", false},
            {"author", {{"login", p.author}}},
            {"mergedBy", p.merged_by.empty() ? json(nullptr) : json{{"login", p.merged_by}}},
            {"baseRefName", p.base},
            {"headRefName", p.head},
            {"headRefOid", p.head_sha},
            {"mergeCommit", p.merge_commit.empty() ? json(nullptr) : json{{"oid", p.merge_commit}}},
            {"labels", {{"nodes", labels}}},
            {"reviews", {{"nodes", reviews}}},
            {"log", {{"nodes", commits}}},
            {"timelineItems", {{"nodes", timeline}}}};
  if (tip) node["tip"] = {{"nodes", json::array({{{"commit", checks_of(h, p.head_sha)}}})}};
  return node;
}

// Fixed figures: the cost is not taken off what remains, however many queries are made.
json rate_limit() { return json{{"cost", 1}, {"remaining", 4999}, {"resetAt", "2030-01-01T00:00:00Z"}}; }

struct RunRow {
  uint64_t id = 0;
  // Borrowed from the history's checks; it supplies the workflow, commit, branch and event of the
  // whole run.
  const FakeHistoryCheck* first = nullptr;
  uint64_t started = 0, completed = 0;
  std::string conclusion = "success";
};

// Folds checks into runs, which come out by ascending id because the map is keyed by it. Checks
// with run id 0 are left out.
std::vector<RunRow> workflow_runs(const FakeHistory& h) {
  std::map<uint64_t, RunRow> rows;
  for (const auto& c : h.checks) {
    if (!c.run_id) continue;
    RunRow& r = rows[c.run_id];
    // A row the map has just made has no first check yet. Filling it here also keeps the default
    // start of 0 from winning the minimum below.
    if (!r.first) r = RunRow{c.run_id, &c, c.started, c.completed, c.conclusion};
    r.started = std::min(r.started, c.started);
    r.completed = std::max(r.completed, c.completed);
    // A later success does not undo a failure: failure then success stays failure. Among several
    // other conclusions the last one stands.
    if (c.conclusion != "success") r.conclusion = c.conclusion;
  }
  std::vector<RunRow> out;
  for (auto& [id, r] : rows) out.push_back(r);
  return out;
}

json rest_run(const RunRow& r) {
  return json{{"id", r.id},
              {"name", r.first->workflow},
              {"head_sha", r.first->sha},
              {"head_branch", r.first->branch},
              {"event", r.first->event},
              {"status", "completed"},
              {"conclusion", r.conclusion},
              {"run_started_at", time_text(r.started)},
              {"created_at", time_text(r.started)},
              {"updated_at", time_text(r.completed)},
              {"run_attempt", 1},
              {"pull_requests", json::array()}};
}

}  // namespace detail_fake_history

using namespace detail_fake_history;

// Tells the queries apart by pieces of their text, not by parsing GraphQL, so a change in the
// client's spacing or aliases must be matched here.
std::optional<std::pair<int, std::string>> history_graphql(const FakeHistory& h, const json& in) {
  const std::string query = in.value("query", "");
  const json vars = in.value("variables", json::object());
  if (query.find("search(query:$q") != std::string::npos) {
    const std::string q = vars.value("q", "");
    std::optional<uint64_t> from, to, updated;
    // Only these two terms of the search text filter; its other words are ignored. Both ends of
    // the created range are included.
    static const std::regex created(R"(created:(\S+)\.\.(\S+))"), upd(R"(updated:>=(\S+))");
    std::smatch m;
    // Both bounds are set together, so a value in from means there is one in to.
    if (std::regex_search(q, m, created)) from = secs_of(m[1]), to = secs_of(m[2]);
    if (std::regex_search(q, m, upd)) updated = secs_of(m[1]);
    std::vector<const FakeHistoryPull*> found;
    for (const auto& [n, p] : h.pulls) {
      if (from && (p.created < *from || p.created > *to)) continue;
      if (updated && p.updated < *updated) continue;
      found.push_back(&p);
    }
    // Oldest first; pulls created in the same second keep the order of the walk above, so pages do
    // not shift between calls.
    std::stable_sort(found.begin(), found.end(), [](auto* a, auto* b) { return a->created < b->created; });
    const size_t n = vars.value("n", 100);
    size_t start = 0;
    // The cursor is "cursor:" and the index of the next pull; 7 is the length of that prefix. With
    // 250 found, n = 100 and "cursor:100", the page covers 100 to 199 and ends with "cursor:200".
    // A null or absent cursor starts at 0.
    if (vars.contains("after") && vars["after"].is_string()) start = std::stoul(vars["after"].get<std::string>().substr(7));
    const size_t end = std::min(found.size(), start + n);
    json nodes = json::array();
    const bool tip = query.find("tip:commits") != std::string::npos;
    for (size_t i = start; i < end; ++i) nodes.push_back(pull_node(h, *found[i], tip));
    const bool more = end < found.size();
    // issueCount is the number of all matches, not of those on this page.
    json answer{{"data",
                 {{"rateLimit", rate_limit()},
                  {"search",
                   {{"issueCount", found.size()},
                    {"pageInfo", {{"hasNextPage", more}, {"endCursor", more ? json(fmt::format("cursor:{}", end)) : json()}}},
                    {"nodes", nodes}}}}}};
    return std::pair{200, answer.dump()};
  }
  if (query.find(":object(oid:") != std::string::npos) {
    json repo = json::object();
    // The delimiter "re" is needed because the pattern holds a parenthesis followed by a quote,
    // which would end a plain raw string. The regex is static since the iterators keep a pointer
    // to it.
    static const std::regex alias(R"re((c\d+):object\(oid:"([0-9a-fA-F]+)"\))re");
    // Each commit is answered under the alias it was asked by, such as c0, so the client can match
    // answers to its commits.
    for (auto it = std::sregex_iterator(query.begin(), query.end(), alias); it != std::sregex_iterator(); ++it)
      repo[(*it)[1].str()] = checks_of(h, (*it)[2].str());
    return std::pair{200, json{{"data", {{"rateLimit", rate_limit()}, {"repository", repo}}}}.dump()};
  }
  return std::nullopt;
}

// Takes the path split into segments, beginning with "actions". Numbers that do not parse make the
// standard conversions throw.
std::optional<std::pair<int, std::string>> history_rest(const FakeHistory& h, const std::vector<std::string>& rest,
                                                        const std::map<std::string, std::string>& query) {
  if (rest.size() < 2 || rest[0] != "actions" || rest[1] != "runs") return std::nullopt;
  const size_t per_page = query.contains("per_page") ? std::stoul(query.at("per_page")) : 30;
  // Page 0 is raised to 1, else page - 1 below would wrap round to a huge unsigned number.
  const size_t page = query.contains("page") ? std::max<size_t>(std::stoul(query.at("page")), 1) : 1;
  if (rest.size() == 2) {
    std::optional<uint64_t> from, to;
    if (auto it = query.find("created"); it != query.end()) {
      const std::string& c = it->second;
      // An open range gets the largest time as its end, so the filter below needs one form only. A
      // value of neither form leaves the list unfiltered.
      if (c.starts_with(">=")) from = secs_of(c.substr(2)), to = UINT64_MAX;
      else if (auto dots = c.find(".."); dots != std::string::npos) from = secs_of(c.substr(0, dots)), to = secs_of(c.substr(dots + 2));
    }
    std::vector<RunRow> rows;
    for (const RunRow& r : workflow_runs(h))
      if (!from || (r.started >= *from && r.started <= *to)) rows.push_back(r);
    json list = json::array();
    // With 70 rows and 30 a page, page 3 gives rows 60 to 69; page 4 would start at 90 and gives
    // an empty list, while total_count stays 70.
    for (size_t i = (page - 1) * per_page; i < std::min(rows.size(), page * per_page); ++i) list.push_back(rest_run(rows[i]));
    return std::pair{200, json{{"total_count", rows.size()}, {"workflow_runs", list}}.dump()};
  }
  // The jobs of a run are its checks, in the history's order. An id that no check carries gets a
  // 200 with an empty list, not a 404.
  if (rest.size() == 4 && rest[3] == "jobs") {
    const uint64_t run = std::stoull(rest[2]);
    std::vector<const FakeHistoryCheck*> jobs;
    for (const auto& c : h.checks)
      if (c.run_id == run) jobs.push_back(&c);
    json list = json::array();
    for (size_t i = (page - 1) * per_page; i < std::min(jobs.size(), page * per_page); ++i) {
      const FakeHistoryCheck& c = *jobs[i];
      list.push_back({{"id", c.id}, {"run_id", c.run_id}, {"name", c.name}, {"workflow_name", c.workflow},
                      {"head_sha", c.sha}, {"head_branch", c.branch}, {"status", "completed"},
                      {"conclusion", c.conclusion}, {"started_at", time_text(c.started)},
                      {"completed_at", time_text(c.completed)}, {"run_attempt", 1}});
    }
    return std::pair{200, json{{"total_count", jobs.size()}, {"jobs", list}}.dump()};
  }
  return std::nullopt;
}

}  // namespace halvorix::testing
