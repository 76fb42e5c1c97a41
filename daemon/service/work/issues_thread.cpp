/*
 * Keeps the stored issue items of each repo in step with the open issues on its forge.
 * issues_thread walks the registry and holds a due time per repo; for a repo that is due it sets
 * the next time from issues_interval and runs sync_issue_work. That fetches the issues, lets
 * core::refresh_issue_work compare them with the stored items, and then writes and retires what it
 * names. New items are announced in one feed event after the lock is released.
 */
#include "daemon/service/work/issues_thread.hpp"

#include <cmath>
#include <map>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/events/due_repos.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/work/issue_store.hpp"
#include "daemon/service/work/work_state.hpp"
#include "forge/forge.hpp"

namespace halvorix::daemon {

namespace detail_issues_thread {

// How often the due times are looked at, not how often a repo is synced: a repo that falls due
// waits for the next round.
constexpr auto cycle = std::chrono::seconds(3);
constexpr auto base_interval = std::chrono::seconds(60);

// The separator goes between entries only: 4 and 9 with ", " give "#4, #9", and an empty list
// gives an empty string.
std::string raised_list(const std::vector<uint64_t>& numbers, std::string_view sep) {
  std::string out;
  for (uint64_t n : numbers) {
    if (!out.empty()) out += sep;
    out += fmt::format("#{}", n);
  }
  return out;
}

}  // namespace detail_issues_thread

// Fills the forge's fields only. Claim, change and attempts keep their defaults, so the result
// must go through the refresh and not be written straight over a stored item.
core::IssueWork issue_work_from_forge(std::string_view repo, const forge::OpenIssue& issue) {
  core::IssueWork w;
  w.repo = std::string(repo);
  w.number = issue.number;
  w.title = issue.title;
  w.url = issue.url;
  w.body = issue.body;
  w.author = issue.author;
  w.labels = issue.labels;
  // The forge's time is signed; a negative value cast to uint64_t would become a huge one, so
  // anything not above zero is stored as 0.
  w.opened = issue.created_at > 0 ? uint64_t(issue.created_at) : 0;
  for (const auto& r : issue.blocked_by) w.blocked_by.push_back(core::IssueRef{r.repo, r.number});
  for (const auto& r : issue.blocking) w.blocking.push_back(core::IssueRef{r.repo, r.number});
  return w;
}

std::chrono::seconds issues_interval(TenantService& service, const Repo& repo) {
  using detail_issues_thread::base_interval;
  if (repo.issues.empty()) return base_interval;
  auto client = cached_forge_client(service, repo, false);
  if (!client || !client->forge) return base_interval;
  double pace = client->forge->pace_factor();
  // NaN passes no comparison and would slip by both limits, hence the isfinite test. The pace is
  // held between 1 and 10: 2.5 gives 150 s, 40 gives 600 s, and 0.5 stays at 60 s.
  if (!std::isfinite(pace) || pace < 1.0) pace = 1.0;
  if (pace > 10.0) pace = 10.0;
  return std::chrono::seconds(int64_t(std::llround(double(base_interval.count()) * pace)));
}

Status sync_issue_work(TenantService& service, const Repo& repo) {
  namespace d = detail_issues_thread;
  std::vector<core::IssueWork> fetched;
  // A repo that takes no issues, has no agents or is a shadow skips the fetch but not the rest:
  // the refresh then sees no open issue, and items left from earlier can be retired.
  if (!repo.issues.empty() && repo.agents && !repo.shadow) {
    HX_ASSIGN(auto client, cached_forge_client(service, repo, false));
    std::optional<std::string> label;
    if (repo.issues.which == Issues::Which::label) label = repo.issues.label;
    // A forge error leaves the function here. Going on with an empty list would make the stored
    // items look like closed issues.
    HX_ASSIGN(auto issues, client.forge->open_issues(repo.repo, label));
    for (const auto& i : issues) fetched.push_back(issue_work_from_forge(repo.repo, i));
  }
  const seam::TenantStore store = service.tenant_store();
  std::vector<uint64_t> raised;
  {
    auto held = service.open_work.lock();
    // Read under the lock and after the fetch, so a claim made while the forge was answering is
    // seen and not overwritten.
    HX_ASSIGN(std::vector<core::IssueWork> stored, list_issue_work(store, repo.repo));
    const auto last = agents_last_calls(service);
    const uint64_t now = work_now(service);
    core::IssueRefresh r = core::refresh_issue_work(repo.repo, stored, fetched, now, last, service.claim);
    std::set<uint64_t> known;
    // The numbers stored before the writes tell a new item from a rewritten one; only new ones are
    // raised.
    for (const auto& s : stored) known.insert(s.number);
    for (const auto& w : r.write) {
      HX_TRY(write_issue_work(store, w));
      if (!known.contains(w.number)) raised.push_back(w.number);
    }
    for (uint64_t n : r.retire) {
      HX_TRY(remove_issue_work(store, repo.repo, n));
      service_heal(service, "retired.issue", fmt::format("{} #{}", repo.repo, n),
                   "it is no longer an open issue agents take (closed, or no longer labelled)");
    }
  }
  if (!raised.empty()) {
    const std::string id = fmt::format("issue_items {} raised {}", repo.repo, d::raised_list(raised, ","));
    nlohmann::json data = {{"id", id}, {"issues", raised}};
    events::publish_event(service, "issue_items", repo.repo, "", "raised",
                          fmt::format("{} open issue(s) are work: {}", raised.size(), d::raised_list(raised, ", ")),
                          std::nullopt, std::move(data));
  }
  return {};
}

void issues_thread(ServiceHandle service) {
  // Kept in memory only, so after a start each repo that is not paused is due on the first round.
  std::map<std::string, std::chrono::steady_clock::time_point> next_sync;
  TenantService& s = *service;
  while (!events::event_threads_stopping(s)) {
    events::nap_unless_stopping(s, detail_issues_thread::cycle);
    if (events::event_threads_stopping(s)) return;
    auto repos = load_repos(s.tenant_store());
    // An unreadable registry costs one round; the nap at the top of the loop keeps this from
    // spinning.
    if (!repos) continue;
    for (const Repo& repo : *repos) {
      if (events::event_threads_stopping(s)) return;
      if (repo.paused) continue;
      const auto now = std::chrono::steady_clock::now();
      if (auto it = next_sync.find(repo.repo); it != next_sync.end() && it->second > now) continue;
      // Set before the sync runs, so a repo whose sync fails waits its full interval instead of
      // being tried again on the next 3 s round.
      next_sync[repo.repo] = now + issues_interval(s, repo);
      if (auto synced = sync_issue_work(s, repo); !synced)
        service_failed_heal(s, "issues.sync", repo.repo, synced.error().to_string());
    }
  }
}

}  // namespace halvorix::daemon
