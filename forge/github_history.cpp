// The GitHub side of the history reader: change requests through the
// GraphQL search (with reviews, commits, timelines and the checks of each
// tip), the checks of a list of commits, Actions workflow runs and the jobs
// of one run. A stream sweeps creation windows narrowed until a query
// counts at most 1000 items; its cursor carries everything needed to go on.

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "core/clock.hpp"
#include "forge/forge_helpers.hpp"
#include "forge/github_client.hpp"
#include "forge/history_pages.hpp"

namespace halvorix::forge {

namespace detail_github_history {

using json = nlohmann::json;

// The text spreads the fragment Checks without defining it, so it is not a whole query by itself.
// It needs either kChecks after it or its kTip part cut out; history() does one or the other.
constexpr std::string_view kSearch = R"q(query($q:String!,$after:String,$n:Int!){rateLimit{cost remaining resetAt}search(query:$q,type:ISSUE,first:$n,after:$after){issueCount pageInfo{hasNextPage endCursor}nodes{...on PullRequest{number createdAt updatedAt closedAt mergedAt isDraft isCrossRepository author{login}mergedBy{login}baseRefName headRefName headRefOid mergeCommit{oid}labels(first:10){nodes{name}}reviews(first:20){nodes{databaseId author{login}state submittedAt commit{oid}}}log:commits(first:30){nodes{commit{oid committedDate}}}timelineItems(first:30,itemTypes:[HEAD_REF_FORCE_PUSHED_EVENT,READY_FOR_REVIEW_EVENT,CONVERT_TO_DRAFT_EVENT,ADDED_TO_MERGE_QUEUE_EVENT,REMOVED_FROM_MERGE_QUEUE_EVENT,CLOSED_EVENT,REOPENED_EVENT,MERGED_EVENT,BASE_REF_CHANGED_EVENT,LABELED_EVENT,UNLABELED_EVENT]){nodes{__typename ...on HeadRefForcePushedEvent{createdAt actor{login}afterCommit{oid}}...on ReadyForReviewEvent{createdAt actor{login}}...on ConvertToDraftEvent{createdAt actor{login}}...on AddedToMergeQueueEvent{createdAt actor{login}}...on RemovedFromMergeQueueEvent{createdAt actor{login}reason}...on ClosedEvent{createdAt actor{login}}...on ReopenedEvent{createdAt actor{login}}...on MergedEvent{createdAt actor{login}commit{oid}}...on BaseRefChangedEvent{createdAt actor{login}currentRefName}...on LabeledEvent{createdAt actor{login}label{name}}...on UnlabeledEvent{createdAt actor{login}label{name}}}}tip:commits(last:1){nodes{commit{...Checks}}}}}}})q";
// This must stay a letter for letter copy of the piece inside kSearch. If the two drift apart,
// find() returns npos and the erase() in history() throws.
constexpr std::string_view kTip = R"q(tip:commits(last:1){nodes{commit{...Checks}}})q";
// Shared by the changes search and the checks stream, so the checks of a commit have the same
// members in both answers.
constexpr std::string_view kChecks = R"q(fragment Checks on Commit{oid checkSuites(first:20){nodes{app{slug}workflowRun{databaseId runNumber event workflow{name}}checkRuns(first:60,filterBy:{checkType:ALL}){totalCount nodes{databaseId name conclusion status startedAt completedAt}}}}status{contexts{context state createdAt}}})q";

// Unix seconds. The window being read is half-open, from <= t < to; end is where the whole sweep
// stops and stays put while to moves.
struct Window {
  uint64_t from = 0, to = 0, end = 0;
};

// What a caller hands back to go on. The meaning of after depends on the stream: GraphQL's
// endCursor for changes, a decimal page number for runs. n is the page size once it had to shrink,
// and width the window length learned from the last count.
struct Cursor {
  Window w;
  std::optional<std::string> after;
  std::optional<uint64_t> n;
  std::optional<uint64_t> width;
};

// Negative numbers, fractions and numbers written as text give nullopt, so a caller can tell them
// from a real 0.
std::optional<uint64_t> gh_whole(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// Text that is not JSON parses to a discarded value instead of throwing, and the object test then
// refuses it. Duplicate keys are looked for in the raw text, because the parsed object no longer
// shows them.
Result<Cursor> gh_read_cursor(std::string_view text) {
  json v = json::parse(text, nullptr, false);
  auto bad = [](std::string msg) { return fail(Error(std::move(msg)).context("a history cursor")); };
  if (!v.is_object()) return bad("invalid type, expected struct Cursor");
  if (auto twice = first_duplicate_key(text)) return bad(fmt::format("duplicate field `{}`", *twice));
  auto w = v.find("w");
  if (w == v.end()) return bad("missing field `w`");
  Cursor c;
  // All three bounds are required. A `w` that is not an object is reported as lacking `from`, the
  // first one looked for.
  for (auto [key, field] : {std::pair{"from", &Window::from}, std::pair{"to", &Window::to}, std::pair{"end", &Window::end}}) {
    auto it = w->is_object() ? w->find(key) : w->end();
    if (!w->is_object() || it == w->end()) return bad(fmt::format("missing field `{}`", key));
    auto n = gh_whole(*it);
    if (!n) return bad(fmt::format("invalid type for `{}`, expected u64", key));
    c.w.*field = *n;
  }
  // The optional members are lenient: a value of the wrong type counts as absent. That is also how
  // the null which gh_write_cursor puts in `after` reads back as no value.
  if (auto it = v.find("after"); it != v.end() && it->is_string()) c.after = it->get<std::string>();
  if (auto it = v.find("n"); it != v.end()) c.n = gh_whole(*it);
  if (auto it = v.find("width"); it != v.end()) c.width = gh_whole(*it);
  return c;
}

// The inverse of gh_read_cursor. The ordered JSON type keeps the members in the order written
// here, so equal cursors give equal text.
std::string gh_write_cursor(const Cursor& c) {
  nlohmann::ordered_json w;
  w["from"] = c.w.from;
  w["to"] = c.w.to;
  w["end"] = c.w.end;
  nlohmann::ordered_json o;
  o["w"] = std::move(w);
  o["after"] = c.after ? nlohmann::ordered_json(*c.after) : nlohmann::ordered_json(nullptr);
  if (c.n) o["n"] = *c.n;
  if (c.width) o["width"] = *c.width;
  return o.dump();
}

Cursor gh_fresh_cursor(const HistoryAsk& ask) {
  Cursor c;
  if (ask.range) {
    c.w = Window{ask.range->first, ask.range->second, ask.range->second};
  } else {
    // The upper bound is exclusive, so now + 1 takes in items created during the current second.
    const uint64_t now = core::now_unix_secs();
    c.w = Window{0, now + 1, now + 1};
  }
  return c;
}

// Learns the width at which a window holds about 500 items.
uint64_t gh_width(uint64_t span, uint64_t count) {
  // This is span * 500 / count: 86400 seconds holding 250 items give 172800. The product is taken
  // in 128 bits because span * 1000 can pass 64 bits, and a count of 0 is taken as 1 to avoid
  // dividing by zero.
  const unsigned __int128 w = static_cast<unsigned __int128>(span) * 1000 / (2 * std::max<uint64_t>(count, 1));
  const uint64_t capped = w > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                                   : static_cast<uint64_t>(w);
  // A very dense window would round down to 0, and a window of no width would never move the sweep
  // forward.
  return std::max<uint64_t>(capped, 1);
}

// The cursor after a window's last page: the next window, or none.
std::optional<std::string> gh_next_window(const Cursor& c, const HistoryAsk& ask) {
  // An ask with `since` filters by update time and not by the window, so there is no second window
  // to go to.
  if (ask.since || c.w.to >= c.w.end) return std::nullopt;
  // The copy carries n and width along, so the next window starts with the page size and width
  // already found to work. Only the page position is dropped.
  Cursor n = c;
  n.after.reset();
  n.w.from = c.w.to;
  const uint64_t width = c.width.value_or(0);
  // The last window is cut at end. With end 1000 and to 900, a width of 200 gives 900 > 800 and
  // the window becomes 900 to 1000; a width of 50 gives 900 to 950. Comparing by subtraction, with
  // the min, keeps the arithmetic from wrapping either way.
  if (!c.width || c.w.to > c.w.end - std::min(c.w.end, std::max<uint64_t>(width, 1))) n.w.to = c.w.end;
  else n.w.to = c.w.to + std::max<uint64_t>(width, 1);
  return gh_write_cursor(n);
}

// An answer that does not tell its cost, or tells 0, still counts as one call. Each level is
// tested first because value() throws on anything but an object.
uint64_t gh_cost(const json& answer) {
  const json data = answer.is_object() ? answer.value("data", json()) : json();
  const json limit = data.is_object() ? data.value("rateLimit", json()) : json();
  const json cost = limit.is_object() ? limit.value("cost", json()) : json();
  return std::max<uint64_t>(gh_whole(cost).value_or(1), 1);
}

// An empty result means the answer lists no errors; an error whose message is not text becomes the
// word "error". The answer must be an object, which the caller checks.
std::string gh_first_error(const json& answer) {
  const json errors = answer.value("errors", json());
  if (!errors.is_array() || errors.empty()) return {};
  const json m = errors[0].is_object() ? errors[0].value("message", json()) : json();
  return m.is_string() ? m.get<std::string>() : std::string("error");
}

// Goes by the printed error, so it depends on the status standing after a space in that text.
bool gh_gateway(const Error& e) {
  const std::string t = e.to_string();
  return t.find(" 502") != std::string::npos || t.find(" 504") != std::string::npos;
}

}  // namespace detail_github_history

using namespace detail_github_history;

// An empty optional means there is nothing to read, while a failure is an error. A page without
// `next` is the last one of its stream. For checks and jobs the cursor is the input itself, the
// commits or the run, and their page never has a `next`.
Result<std::optional<HistoryPage>> GithubClient::history(std::string_view repo, const HistoryAsk& ask) {
  const size_t slash = repo.find('/');
  if (slash == std::string_view::npos) return fail("repo is owner/name");
  const std::string owner(repo.substr(0, slash)), name(repo.substr(slash + 1));
  // The budget's class of history harvesting: its lowest priority, paced.
  const CallClass cls = static_cast<CallClass>(3);

  if (ask.stream == "changes" || ask.stream == "runs") {
    Cursor c;
    if (ask.cursor) {
      HX_ASSIGN(c, gh_read_cursor(*ask.cursor));
    } else {
      c = gh_fresh_cursor(ask);
    }
    // Adds up over the retries and narrowing below, so the page reports what the whole call spent
    // and not just its last request.
    uint64_t calls = 0;
    // Another round happens only after the page size or the window was cut, and both have a floor,
    // so the loop ends.
    while (true) {
      if (c.w.from >= c.w.to) return std::optional<HistoryPage>();
      if (ask.stream == "changes") {
        // GitHub's a..b range takes in both ends, so the half-open window is written up to to - 1.
        // Neighbouring windows then share no second and no item is read twice.
        std::string q = fmt::format("repo:{} is:pr sort:created-asc", repo);
        if (ask.since) q += fmt::format(" updated:>={}", format_rfc3339_utc(*ask.since));
        else q += fmt::format(" created:{}..{}", format_rfc3339_utc(c.w.from), format_rfc3339_utc(c.w.to - 1));
        std::string query;
        // A window that lies wholly before checks_since is asked without checks. kChecks is left
        // off as well, since GraphQL refuses a query with a fragment that nothing spreads.
        if (ask.checks_since && !ask.since && c.w.to <= *ask.checks_since) {
          std::string s(kSearch);
          s.erase(s.find(kTip), kTip.size());
          query = s;
        } else {
          query = fmt::format("{}{}", kSearch, kChecks);
        }
        const uint64_t n = c.n.value_or(100);
        const json body{{"query", query},
                        {"variables", {{"q", q}, {"n", n}, {"after", c.after ? json(*c.after) : json(nullptr)}}}};
        auto answer = github_request_strict(cls, "POST", "graphql", &body);
        if (!answer) {
          // A gateway error is taken as a page too heavy to answer, so the same position is asked
          // again with half the items: 100, 50, 25, 12, 6, 3. At 3 the error goes to the caller. A
          // failed request has no cost to read and counts as one call.
          if (gh_gateway(answer.error())) {
            ++calls;
            if (n >= 6) {
              c.n = n / 2;
              continue;
            }
          }
          return std::unexpected(std::move(answer.error()));
        }
        calls += gh_cost(*answer);
        const json data = answer->is_object() ? answer->value("data", json()) : json();
        const json search = data.is_object() ? data.value("search", json()) : json();
        const std::string err = answer->is_object() ? gh_first_error(*answer) : std::string();
        // A stated GraphQL error ends the call at once. Only an answer with neither data nor an
        // error is retried with a smaller page.
        if (!search.is_object()) {
          if (!err.empty()) return fail("GitHub history: {}", err);
          if (n >= 6) {
            c.n = n / 2;
            continue;
          }
          return fail("GitHub history: an answer with no data");
        }
        // Data that comes together with errors may have holes, so it is refused rather than handed
        // on as a full page.
        if (!err.empty()) return fail("GitHub history: {}", err);
        const uint64_t count = gh_whole(search.value("issueCount", json())).value_or(0);
        // Only the first page of a window may resize it; moving the bounds later would not fit the
        // `after` already handed out.
        if (!c.after && !ask.since) {
          const uint64_t span = c.w.to - c.w.from;
          // GitHub's search gives out at most 1000 results per query. The upper bound moves down
          // by half the span while end stays, so the part cut off is swept by later windows. A
          // span of one second cannot be cut further.
          if (count > 1000 && span >= 2) {
            c.w.to -= span / 2;
            continue;
          }
          c.width = gh_width(span, count);
        }
        HistoryPage page;
        page.body = base::json_compact(*answer);
        page.api = "graphql";
        page.calls = calls;
        const json info = search.value("pageInfo", json::object());
        if (info.is_object() && info.value("hasNextPage", json(false)) == json(true)) {
          // The next page stays in the same window and keeps the page size and width.
          Cursor next = c;
          const json& end = info.value("endCursor", json());
          if (end.is_string()) next.after = end.get<std::string>();
          else next.after.reset();
          page.next = gh_write_cursor(next);
        } else {
          page.next = gh_next_window(c, ask);
        }
        return std::optional<HistoryPage>(std::move(page));
      }
      // runs
      uint64_t page_no = 1;
      if (c.after) {
        std::string_view t = *c.after;
        if (t.starts_with('+')) t.remove_prefix(1);
        uint64_t v = 0;
        // Nineteen digits always fit in 64 bits, so an accepted number has not wrapped. Text that
        // is not a number above 0 leaves the first page selected.
        bool okay = !t.empty() && t.size() <= 19;
        for (char ch : t) okay = okay && ch >= '0' && ch <= '9', v = v * 10 + static_cast<uint64_t>(ch - '0');
        if (okay && v > 0) page_no = v;
      }
      const std::string filter = ask.since ? fmt::format(">={}", format_rfc3339_utc(*ask.since))
                                           : fmt::format("{}..{}", format_rfc3339_utc(c.w.from),
                                                         format_rfc3339_utc(c.w.to == 0 ? 0 : c.w.to - 1));
      const std::string path = fmt::format("repos/{}/actions/runs?per_page=100&page={}&created={}", repo, page_no,
                                           component_encode(filter));
      HX_ASSIGN(json answer, github_request_strict(cls, "GET", path, nullptr));
      ++calls;
      const uint64_t total = gh_whole(answer.is_object() ? answer.value("total_count", json()) : json()).value_or(0);
      // The same narrowing as for changes, with page 1 in the role of the missing `after`.
      if (page_no == 1 && !ask.since) {
        const uint64_t span = c.w.to - c.w.from;
        if (total > 1000 && span >= 2) {
          c.w.to -= span / 2;
          continue;
        }
        c.width = gh_width(span, total);
      }
      HistoryPage page;
      page.body = base::json_compact(answer);
      page.api = "rest";
      page.calls = calls;
      const json list = answer.is_object() ? answer.value("workflow_runs", json()) : json();
      // A further page needs a full one now and more items than the pages so far, with the total
      // capped at 1000. A total of 250 goes on after pages 1 and 2 and stops at 3; a total of 5000
      // stops after page 10.
      if (list.is_array() && list.size() == 100 && std::min<uint64_t>(total, 1000) > page_no * 100) {
        Cursor next = c;
        next.after = std::to_string(page_no + 1);
        page.next = gh_write_cursor(next);
      } else {
        page.next = gh_next_window(c, ask);
      }
      return std::optional<HistoryPage>(std::move(page));
    }
  }

  if (ask.stream == "checks") {
    std::vector<std::pair<size_t, std::string>> pieces;
    if (ask.cursor) pieces = numbered(cursor_shas(*ask.cursor), 0);
    if (pieces.empty()) return std::optional<HistoryPage>();
    // Batches still to be asked. It starts with all commits as one and grows only when a batch has
    // to be split.
    std::vector<std::vector<std::pair<size_t, std::string>>> stack{pieces};
    json gathered = json::object();
    uint64_t calls = 0;
    while (!stack.empty()) {
      auto batch = std::move(stack.back());
      stack.pop_back();
      std::string parts;
      aliased_commit_parts(batch, parts);
      // The doubled braces are fmt's escape for a single one. kChecks goes in as an argument, so
      // its own braces need no doubling.
      const std::string query = fmt::format(
          "query($owner:String!,$name:String!){{rateLimit{{cost remaining resetAt}}repository(owner:$owner,name:$name){{{}}}}}{}",
          parts, kChecks);
      const json body{{"query", query}, {"variables", {{"owner", owner}, {"name", name}}}};
      auto answer = github_request_strict(cls, "POST", "graphql", &body);
      if (!answer) {
        // The batch is split, 5 commits into 2 and 3, and the second half is pushed first so that
        // the first is asked first. Each commit keeps its number through the split. A single
        // commit cannot be split, so its error is returned.
        if (gh_gateway(answer.error()) && batch.size() > 1) {
          ++calls;
          const size_t half = batch.size() / 2;
          stack.emplace_back(batch.begin() + static_cast<std::ptrdiff_t>(half), batch.end());
          stack.emplace_back(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(half));
          continue;
        }
        return std::unexpected(std::move(answer.error()));
      }
      calls += gh_cost(*answer);
      const json data = answer->is_object() ? answer->value("data", json()) : json();
      const json r = data.is_object() ? data.value("repository", json()) : json();
      if (!r.is_object()) return fail("GitHub history: checks answered with no data");
      for (auto it = r.begin(); it != r.end(); ++it) gathered[it.key()] = it.value();
    }
    HistoryPage page;
    // The merged parts get the shape of one GraphQL answer, so a reader cannot tell whether the
    // batch was split.
    page.body = base::json_compact(json{{"data", {{"repository", std::move(gathered)}}}});
    page.api = "graphql";
    page.calls = calls;
    return std::optional<HistoryPage>(std::move(page));
  }

  if (ask.stream == "jobs") {
    if (!ask.cursor) return fail("a jobs cursor is the run");
    json all = json::array();
    json last;
    uint64_t calls = 0;
    for (uint64_t page_no = 1;; ++page_no) {
      HX_ASSIGN(last, github_request_strict(cls, "GET",
                                            fmt::format("repos/{}/actions/runs/{}/jobs?filter=all&per_page=100&page={}",
                                                        repo, *ask.cursor, page_no),
                                            nullptr));
      ++calls;
      const json jobs = last.is_object() ? last.value("jobs", json()) : json();
      if (jobs.is_array())
        for (const json& j : jobs) all.push_back(j);
      const auto total = gh_whole(last.is_object() ? last.value("total_count", json()) : json());
      // Without a total there is no telling whether more follows, so the first page is then the
      // only one. A short page or a reached total ends it too.
      if (!total || !jobs.is_array() || jobs.size() < 100 || all.size() >= *total) break;
    }
    // The result is the last page's answer with its jobs replaced by those of all pages; its other
    // members come from that last page.
    if (last.is_object()) last["jobs"] = std::move(all);
    HistoryPage page;
    page.body = base::json_compact(last);
    page.api = "rest";
    page.calls = calls;
    return std::optional<HistoryPage>(std::move(page));
  }
  return std::optional<HistoryPage>();
}

}  // namespace halvorix::forge
