// The host ops of the install's tenants and of the views that span every
// tenant: `tenants`, `tenant_add`, `repo_move`, `install_overview`,
// `host_unshipped`, `host_alarms`, `host_watch` and `fix_candidates`. The
// arms' views build a service object for every tenant from its stored state,
// in tenant-name order; a serving daemon's console runner reads the same
// views from its running tenants (install_views.hpp).

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/facts_query.hpp"
#include "core/fix_candidates.hpp"
#include "daemon/api/host_arms.hpp"
#include "daemon/api/host_views.hpp"
#include "daemon/api/install_views.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/boot/boot.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/host_alarms.hpp"
#include "daemon/boot/host_feed.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/release/unshipped_model.hpp"
#include "daemon/relocate/repo_move.hpp"
#include "daemon/service/work/unshipped_view.hpp"
#include "seam/tenant_id.hpp"

namespace halvorix::daemon {

namespace detail_tenant_host_ops {

// Every tenant's service, built from its stored state, in name order.
Result<std::vector<LiveTenant>> build_every_tenant(const Home& home) {
  HX_ASSIGN(std::vector<std::string> names, list_tenants(home));
  std::vector<LiveTenant> out;
  for (const std::string& name : names) {
    // The first tenant that cannot be built ends the whole call with its error, so the ops using
    // this helper answer for every tenant or not at all. install_overview_op needs partial answers
    // and therefore runs its own loop.
    HX_ASSIGN(LiveTenant tenant, build_tenant_service(home, name));
    out.push_back(std::move(tenant));
  }
  return out;
}

// The views only borrow each service through a raw pointer, so the LiveTenant vector has to stay
// alive for as long as the views are used. The ops keep it in a local until their answer is built.
// The error field stays empty because a tenant in this list has already been built.
std::vector<ViewTenant> view_tenants(const std::vector<LiveTenant>& tenants) {
  std::vector<ViewTenant> out;
  for (const LiveTenant& t : tenants) out.push_back({std::string(t.service->tenant_id.str()), t.service.get(), {}});
  return out;
}

// The install's alarms firing now, each with when it began: the earliest
// first-seen time among the tenants it is seen from (a joined host's from
// when it was last heard).
std::vector<HostAlarm> install_alarms(const std::filesystem::path& home, const std::vector<ViewTenant>& tenants,
                                      uint64_t now) {
  // Two passes: the first collects each tenant's notes and their start times, the second merges
  // the notes into install alarms and fills in the starts that are still missing. `starts` is
  // keyed by tenant name and then by alarm key.
  std::vector<std::pair<std::string, std::vector<AlarmNote>>> by_tenant;
  std::map<std::string, std::map<std::string, uint64_t>> starts;
  for (const ViewTenant& t : tenants) {
    // A tenant without a service adds neither notes nor starts; the alarms are then worked out
    // from the other tenants.
    if (!t.service) continue;
    std::vector<AlarmNote> notes = tenant_alarm_notes(*t.service);
    // The starts are read before the notes are moved into `by_tenant` on the next line; swapping
    // the two would hand alarm_starts an emptied vector.
    starts[t.name] = alarm_starts(*t.service, notes, now);
    by_tenant.emplace_back(t.name, std::move(notes));
  }
  std::vector<HostAlarm> all = install_host_alarms(home, by_tenant, now);
  for (HostAlarm& a : all) {
    // Zero stands for "start not known". An alarm that install_host_alarms already gave a start
    // keeps it.
    if (a.since != 0) continue;
    // Name and subject joined by one space. This has to be the same form as the keys alarm_starts
    // returns, or the lookup below finds nothing.
    const std::string key = fmt::format("{} {}", a.name, a.subject);
    for (const std::string& tenant : a.tenants) {
      auto of = starts.find(tenant);
      if (of == starts.end()) continue;
      // Keeps the smallest start. With tenants that saw the alarm at 500 and at 300, the first
      // match replaces the zero with 500 and the second lowers it to 300.
      if (auto it = of->second.find(key); it != of->second.end() && (a.since == 0 || it->second < a.since))
        a.since = it->second;
    }
    // No tenant had a start for this alarm, so it counts as beginning at this call.
    if (a.since == 0) a.since = now;
  }
  return all;
}

// A row of `host_alarms`; the feed's list adds `since`.
nlohmann::json host_alarm_json(const HostAlarm& a) {
  return nlohmann::json{{"name", a.name}, {"subject", a.subject}, {"detail", a.detail}, {"tenants", a.tenants}};
}

// A number argument cut to whole units within [lo, hi]; `fallback` when absent.
uint64_t whole_within(const std::optional<double>& given, uint64_t fallback, uint64_t lo, uint64_t hi) {
  // The fallback is returned as it is, without being held to [lo, hi], so callers pass one that
  // suits them.
  if (!given) return fallback;
  const double v = std::trunc(*given);
  // The bounds are compared as doubles before the cast, because converting a negative or too large
  // double to uint64_t is undefined. With lo = 1, a given 0.9 is cut to 0 and then raised to 1.
  if (v < static_cast<double>(lo)) return lo;
  if (v > static_cast<double>(hi)) return hi;
  return static_cast<uint64_t>(v);
}

// The rows come from the store alone and no service is built, so a tenant is listed even when its
// service would not start. A failed read of a title or cloud link still fails the whole list,
// while a value that is merely absent becomes null.
Result<nlohmann::json> tenants_op(const HostCall& call) {
  HX_ASSIGN(std::vector<std::string> names, list_tenants(call.ctx.home));
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& name : names) {
    HX_ASSIGN(seam::TenantId id, seam::parse_tenant_id(name));
    const seam::TenantStore store{id, call.ctx.home.store};
    HX_ASSIGN(std::optional<std::string> title, read_tenant_title(store));
    HX_ASSIGN(std::optional<std::string> cloud, read_cloud_link(store));
    nlohmann::json row = nlohmann::json::object();
    row["tenant"] = name;
    row["title"] = title ? nlohmann::json(*title) : nlohmann::json(nullptr);
    row["cloud"] = cloud ? nlohmann::json(*cloud) : nlohmann::json(nullptr);
    out.push_back(std::move(row));
  }
  return out;
}

Result<nlohmann::json> tenant_add_op(const HostCall& call) {
  HX_ASSIGN(std::string name, arg_required_str(call.args, "name"));
  // Parsing comes first, so a name that is not a valid tenant id is refused before add_tenant is
  // called. The answer repeats the parsed id.
  HX_ASSIGN(seam::TenantId id, seam::parse_tenant_id(name));
  HX_TRY(add_tenant(call.ctx.home, id.str()));
  return nlohmann::json{{"tenant", std::string(id.str())}};
}

Result<nlohmann::json> repo_move_op(const HostCall& call) {
  RepoMoveAsk ask;
  // The `tenant` argument is the one the repo leaves, hence `from`. These three are required,
  // while `project` and `title` may be absent. `dry_run` is only passed on, so what it holds back
  // is decided in repo_move.
  HX_ASSIGN(ask.from, arg_required_str(call.args, "tenant"));
  HX_ASSIGN(ask.repo, arg_required_str(call.args, "repo"));
  HX_ASSIGN(ask.to, arg_required_str(call.args, "to"));
  ask.project = arg_str(call.args, "project");
  ask.title = arg_str(call.args, "title");
  return repo_move(call.ctx.home, ask, arg_flag(call.args, "dry_run"), call.now);
}

Result<nlohmann::json> install_overview_op(const HostCall& call) {
  HX_ASSIGN(std::vector<std::string> names, list_tenants(call.ctx.home));
  // A tenant whose service cannot be built gets an empty row and its error
  // under `errors`; the others are answered.
  std::vector<LiveTenant> built;
  std::vector<ViewTenant> tenants;
  built.reserve(names.size());
  for (const std::string& name : names) {
    // The result is checked by hand because HX_ASSIGN would end the op at the first tenant that
    // fails.
    auto tenant = build_tenant_service(call.ctx.home, name);
    if (!tenant) {
      tenants.push_back({name, nullptr, tenant.error().to_string()});
      continue;
    }
    built.push_back(std::move(*tenant));
    // The view points at the service owned through `built`, which therefore has to outlive the
    // build_install_overview call below.
    tenants.push_back({name, built.back().service.get(), {}});
  }
  return build_install_overview(tenants, call.now);
}

Result<nlohmann::json> host_unshipped_op(const HostCall& call) {
  HX_ASSIGN(std::vector<LiveTenant> tenants, build_every_tenant(call.ctx.home));
  return host_unshipped_of(view_tenants(tenants), call.args, call.now);
}

Result<nlohmann::json> host_alarms_op(const HostCall& call) {
  HX_ASSIGN(std::vector<LiveTenant> tenants, build_every_tenant(call.ctx.home));
  return host_alarms_of(call.ctx.home.path, view_tenants(tenants));
}

Result<nlohmann::json> host_watch_op(const HostCall& call) {
  HX_ASSIGN(std::vector<LiveTenant> tenants, build_every_tenant(call.ctx.home));
  // The feed in the call's context is preferred; without one, host_feed_for supplies the feed for
  // this home path. The local shared_ptr keeps the feed alive while the watch waits on it.
  std::shared_ptr<HostAlarmFeed> feed = call.ctx.feed ? call.ctx.feed : host_feed_for(call.ctx.home.path);
  return host_watch_of(call.ctx.home.path, *feed, call.args, view_tenants(tenants), call.now);
}

Result<nlohmann::json> fix_candidates_op(const HostCall& call) {
  // Both numbers are read before any store is queried, so a bad argument fails early. The facts
  // are then read straight from each tenant's store, without building services.
  HX_ASSIGN(std::optional<double> days, arg_number(call.args, "days"));
  HX_ASSIGN(std::optional<double> min_score, arg_number(call.args, "min_score"));
  core::FactQuery window;
  window.from = fix_window_start(days, call.now);
  window.kinds = {"signature", "fix_feedback"};
  HX_ASSIGN(std::vector<std::string> names, list_tenants(call.ctx.home));
  std::vector<core::TenantFacts> tenants;
  for (const std::string& name : names) {
    HX_ASSIGN(seam::TenantId id, seam::parse_tenant_id(name));
    auto facts = core::query_facts(seam::TenantStore{id, call.ctx.home.store}, window);
    // One tenant's failed read ends the op, with its name in the error, rather than ranking
    // candidates from part of the install.
    if (!facts) return fail(std::move(facts.error()).context("reading the facts of tenant `{}`", name));
    tenants.emplace_back(name, std::move(*facts));
  }
  return core::rank_fix_candidates(tenants, fix_min_score(min_score));
}

constexpr HostArmRow kArms[] = {
    {"tenants", tenants_op},
    {"tenant_add", tenant_add_op},
    {"repo_move", repo_move_op},
    {"install_overview", install_overview_op},
    {"host_unshipped", host_unshipped_op},
    {"host_alarms", host_alarms_op},
    {"host_watch", host_watch_op},
    {"fix_candidates", fix_candidates_op},
};

}  // namespace detail_tenant_host_ops

nlohmann::json build_install_overview(const std::vector<ViewTenant>& tenants, uint64_t now) {
  std::vector<OverviewEntry> entries;
  std::map<std::string, std::string> errors;
  for (const ViewTenant& t : tenants) {
    OverviewEntry entry;
    entry.summary.tenant = t.name;
    entry.jobs = nlohmann::json::array();
    // With no service there is nothing to summarise: the row keeps just the tenant's name and an
    // empty job list, and the reason goes under `errors`.
    if (!t.service) {
      errors[t.name] = t.error;
      entries.push_back(std::move(entry));
      continue;
    }
    // Each tenant is summarised in a call of its own, so the one summary that comes back can be
    // paired with the same tenant's jobs.
    OverviewSummaries one = overview_summaries({{t.name, t.service}}, now);
    // Errors are merged before the check for an empty result, so a tenant that yields no summary
    // loses its row but still has its error reported.
    for (auto& [n, e] : one.errors) errors[n] = std::move(e);
    if (one.summaries.empty()) continue;
    entry.summary = std::move(one.summaries.front());
    entry.jobs = jobs_view_of(*t.service);
    entries.push_back(std::move(entry));
  }
  nlohmann::json out = tenants_overview(entries);
  // Set even when nothing failed, so readers find an empty object rather than a missing key.
  out["errors"] = errors;
  return out;
}

// Takes no `now` and reads the clock itself. The time only affects how the alarms are worked out,
// since these rows leave out `since`.
nlohmann::json host_alarms_of(const std::filesystem::path& home, const std::vector<ViewTenant>& tenants) {
  nlohmann::json out = nlohmann::json::array();
  for (const HostAlarm& a : detail_tenant_host_ops::install_alarms(home, tenants, core::now_unix_secs()))
    out.push_back(detail_tenant_host_ops::host_alarm_json(a));
  return out;
}

// The list behind the watch: the same alarms as host_alarms_of, but at the caller's time and with
// each one's start.
nlohmann::json host_alarm_list(const std::filesystem::path& home, const std::vector<ViewTenant>& tenants,
                               uint64_t now) {
  nlohmann::json out = nlohmann::json::array();
  for (const HostAlarm& a : detail_tenant_host_ops::install_alarms(home, tenants, now)) {
    nlohmann::json row = detail_tenant_host_ops::host_alarm_json(a);
    row["since"] = a.since;
    out.push_back(std::move(row));
  }
  return out;
}

Result<nlohmann::json> host_watch_of(const std::filesystem::path& home, HostAlarmFeed& feed, const nlohmann::json& args,
                                     const std::vector<ViewTenant>& tenants, uint64_t now) {
  HX_ASSIGN(std::optional<double> wait, arg_number(args, "wait"));
  HX_ASSIGN(std::optional<double> since, arg_number(args, "since"));
  // The lambda reads the clock when it is called instead of using `now`, so a list made after a
  // wait is dated by that later moment. It captures `home` and `tenants` by reference and is only
  // valid while this call runs.
  return host_watch_op(feed, host_watch_since(since), host_watch_wait_secs(wait),
                       [&] { return host_alarm_list(home, tenants, core::now_unix_secs()); }, now);
}

uint64_t unshipped_window_hours(const std::optional<double>& hours) {
  // Hours: a week (168) when absent, at least 1 and at most 8784, which is 366 days. A given 0.5
  // becomes 1 and 10000 becomes 8784.
  return detail_tenant_host_ops::whole_within(hours, 168, 1, 8784);
}

Result<nlohmann::json> host_unshipped_of(const std::vector<ViewTenant>& tenants, const nlohmann::json& args,
                                         uint64_t now) {
  HX_ASSIGN(std::optional<double> hours, arg_number(args, "hours"));
  const uint64_t window = unshipped_window_hours(hours);
  std::vector<std::pair<std::string, nlohmann::json>> answers;
  for (const ViewTenant& t : tenants) {
    // A tenant without a service is left out of the answer, whereas a built one whose view fails
    // ends the whole op below.
    if (!t.service) continue;
    auto answer = unshipped_view(*t.service, std::nullopt, window);
    if (!answer) return fail(std::move(answer.error()).context("the unshipped work of tenant `{}`", t.name));
    answers.emplace_back(t.name, std::move(*answer));
  }
  // The same clamped window goes to each tenant's view and to the merged answer, so the hours
  // reported are the hours used.
  return install_unshipped_answer(answers, window, now);
}

uint64_t host_watch_wait_secs(const std::optional<double>& wait) {
  // Seconds: 25 when absent. Zero is allowed, and a longer wait is cut to the feed's own maximum.
  return detail_tenant_host_ops::whole_within(wait, 25, 0, HostAlarmFeed::kMaxWaitSecs);
}

std::optional<uint64_t> host_watch_since(const std::optional<double>& since) {
  // Absent stays nullopt instead of becoming 0, so the watch can tell "no position given" from
  // position 0. The fallback passed below is therefore never used. The upper bound is 2^53, up to
  // which a double holds every whole number exactly.
  if (!since) return std::nullopt;
  return detail_tenant_host_ops::whole_within(since, 0, 0, uint64_t{1} << 53);
}

uint64_t fix_window_start(const std::optional<double>& days, uint64_t now) {
  // 30 days when absent, held to 1 through 3660. The largest span is 316,224,000 seconds, far from
  // overflowing.
  const uint64_t d = detail_tenant_host_ops::whole_within(days, 30, 1, 3660);
  const uint64_t span = d * 86'400;
  // Subtracting a span longer than `now` would wrap the unsigned value to a huge start, so the
  // window then opens at 0.
  return now > span ? now - span : 0;
}

uint64_t fix_min_score(const std::optional<double>& min_score) {
  if (!min_score) return 50;
  // Rounded up, so that `file` holds exactly for the scores at least the
  // number given.
  const double v = std::ceil(*min_score);
  // A given 49.2 was rounded up to 50, so a score of 49 falls short and 50 passes. Zero and
  // negative numbers all become 0, which every score reaches.
  if (v <= 0) return 0;
  // The literal is 2^64, the first value uint64_t cannot hold. Casting it or anything larger would
  // be undefined, so such numbers become the maximum.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// The span views a constexpr table at namespace scope, so it stays valid for the life of the
// program.
std::span<const HostArmRow> tenant_host_arms() { return detail_tenant_host_ops::kArms; }

}  // namespace halvorix::daemon
