// The Gitea and Forgejo side of the history reader: Actions tasks, pull
// requests (each with its reviews and its head's statuses) and the
// statuses of a list of commits, paged by 50 with the page number as the
// cursor; Gitea has no creation windows to sweep.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "core/clock.hpp"
#include "forge/gitea_client.hpp"
#include "forge/history_pages.hpp"

namespace halvorix::forge {

namespace detail_gitea_history {

using json = nlohmann::json;

// Answers one request of a history walk: ask.stream picks what is read, and the page goes back as
// compact JSON with the cursor of the next one. For "runs" and "changes" the cursor is a page
// number that gitea_page reads, "+7" and "7" both as 7, and a missing, malformed or zero one as 1.
// For "checks" it carries the commit shas instead. An empty optional inside a successful result
// means there is no page to give.
uint64_t gitea_page(const std::optional<std::string>& cursor) {
  if (!cursor) return 1;
  std::string_view t = *cursor;
  if (t.starts_with('+')) t.remove_prefix(1);
  // Nineteen digits stay below 2^64, so the sum in the loop cannot overflow.
  if (t.empty() || t.size() > 19) return 1;
  uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 1;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n == 0 ? 1 : n;
}

}  // namespace detail_gitea_history

using namespace detail_gitea_history;

Result<std::optional<HistoryPage>> GiteaClient::history(std::string_view repo, const HistoryAsk& ask) {
  if (ask.stream == "runs") {
    const uint64_t page = gitea_page(ask.cursor);
    HX_ASSIGN(json answer, gitea_request_strict("GET", fmt::format("repos/{}/actions/tasks?limit=50&page={}", repo, page),
                                                nullptr));
    const json runs = answer.is_object() ? answer.value("workflow_runs", json()) : json();
    HistoryPage p{base::json_compact(answer), "rest", std::nullopt, 1};
    // A full page is the sign that more may follow. With exactly 100 runs, page 2 still names page
    // 3, which comes back empty and ends the walk.
    if (runs.is_array() && runs.size() == 50) p.next = std::to_string(page + 1);
    return std::optional<HistoryPage>(std::move(p));
  }
  if (ask.stream == "changes") {
    // Tested on the first page alone, so a walk under way runs to its end. A range whose second
    // bound lies a day or more back gives no page; the test of now against 86400 comes first
    // because the unsigned subtraction would wrap.
    if (!ask.cursor && ask.range) {
      const uint64_t now = core::now_unix_secs();
      if (now < 86400 || ask.range->second <= now - 86400) return std::optional<HistoryPage>();
    }
    const uint64_t page = gitea_page(ask.cursor);
    HX_ASSIGN(json pulls, gitea_request_strict(
                              "GET", fmt::format("repos/{}/pulls?state=all&sort=oldest&limit=50&page={}", repo, page),
                              nullptr));
    json reviews = json::object(), statuses = json::object();
    if (!pulls.is_array()) pulls = json::array();
    for (const json& p : pulls) {
      const json num = p.is_object() ? p.value("number", json()) : json();
      const uint64_t n = num.is_number_unsigned() ? num.get<uint64_t>() : 0;
      // The result is kept rather than unwrapped: a failed read of reviews or statuses is stored
      // as null and the page goes on, while a failed read of the pulls ends the call.
      auto r = gitea_request_strict("GET", fmt::format("repos/{}/pulls/{}/reviews", repo, n), nullptr);
      reviews[std::to_string(n)] = r ? *r : json(nullptr);
      const json head = p.is_object() ? p.value("head", json()) : json();
      if (head.is_object() && head.value("sha", json()).is_string()) {
        const std::string sha = head["sha"].get<std::string>();
        auto s = gitea_request_strict("GET", fmt::format("repos/{}/commits/{}/statuses?limit=50", repo, sha), nullptr);
        statuses[sha] = s ? *s : json(nullptr);
      }
    }
    HistoryPage out;
    out.calls = 1 + reviews.size() + statuses.size();
    // The size has to be read before the next statement moves pulls away.
    if (pulls.size() == 50) out.next = std::to_string(page + 1);
    out.body = base::json_compact(json{{"pulls", std::move(pulls)}, {"reviews", reviews}, {"statuses", statuses}});
    out.api = "rest";
    return std::optional<HistoryPage>(std::move(out));
  }
  if (ask.stream == "checks") {
    json statuses = json::object();
    if (ask.cursor)
      for (const std::string& sha : cursor_shas(*ask.cursor)) {
        // Unlike under "changes", one failed read here ends the whole call.
        HX_ASSIGN(json list,
                  gitea_request_strict("GET", fmt::format("repos/{}/commits/{}/statuses?limit=50", repo, sha), nullptr));
        statuses[sha] = std::move(list);
      }
    if (statuses.empty()) return std::optional<HistoryPage>();
    HistoryPage out{base::json_compact(json{{"statuses", statuses}}), "rest", std::nullopt, statuses.size()};
    return std::optional<HistoryPage>(std::move(out));
  }
  return std::optional<HistoryPage>();
}

}  // namespace halvorix::forge
