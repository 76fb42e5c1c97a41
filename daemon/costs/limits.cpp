/*
 * Works out which limit holds for a provider, account and kind, and shows how much of it is used.
 * A compiled-in JSON table gives the standards; override lists from an install file and from the
 * tenant's store are parsed and checked against it and gathered in a LimitBook. Limits a live
 * client reports are added to the book afterwards, and each lookup then ranks the sources: tenant
 * override, install override, observed value, standard. The listing at the end runs every limit
 * through that same lookup, so it shows what the rest of the daemon would be told.
 */
#include "daemon/costs/limits.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "base/json_read.hpp"
#include "base/json_value.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/yaml_read.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {

namespace detail_limits {

// Provider ids and kinds are the keys that stored overrides are matched on, so renaming or
// dropping one makes a file that still names it fail to load. The order here is also the row order
// of limit_rows. A mistake in this text shows up only at run time, when builtin_standards aborts.
constexpr std::string_view kStandards = R"json({
  "about": "The standard limits of each provider Halvorix talks to: they hold unless the operator or the tenant overrides them, or a response header says otherwise. This is data read by the daemon, not code. A value of 0 is no limit. verified: false marks a placeholder to be confirmed against the provider's documentation or an account's quota page. observe names the key under which the live client reports the limit in its usage answer.",
  "version": "2026-10-12.1",
  "effective": "2026-10-12",
  "providers": [
    {"id": "github", "name": "GitHub (forge)", "class": "forge", "limits": [
      {"kind": "rest_per_hour", "value": 5000, "per": "hour", "unit": "requests", "observe": "core", "note": "REST primary limit per token (GitHub Enterprise Cloud apps and Enterprise Server differ: override)."},
      {"kind": "graphql_points_per_hour", "value": 5000, "per": "hour", "unit": "points", "observe": "graphql", "note": "GraphQL primary limit per token, in points."},
      {"kind": "search_per_minute", "value": 30, "per": "minute", "unit": "requests", "note": "Search API, authenticated."},
      {"kind": "secondary_concurrent", "value": 100, "per": "at_once", "unit": "requests", "note": "Secondary limit: concurrent requests, REST and GraphQL together."},
      {"kind": "secondary_rest_points_per_minute", "value": 900, "per": "minute", "unit": "points", "note": "Secondary limit: REST points per minute (a GET is 1 point, a write 5)."},
      {"kind": "secondary_graphql_points_per_minute", "value": 2000, "per": "minute", "unit": "points", "note": "Secondary limit: GraphQL points per minute."},
      {"kind": "secondary_content_creation_per_minute", "value": 80, "per": "minute", "unit": "requests", "note": "Secondary limit: content-creating requests (comments, statuses, issues) per minute."},
      {"kind": "secondary_content_creation_per_hour", "value": 500, "per": "hour", "unit": "requests", "note": "Secondary limit: content-creating requests per hour."}
    ]},
    {"id": "gitea", "name": "Gitea or Forgejo (forge)", "class": "forge", "limits": [
      {"kind": "rest_per_hour", "value": 0, "per": "hour", "unit": "requests", "note": "Configurable by the server's operator, none by default: override with the server's own setting."}
    ]},
    {"id": "brindlow", "name": "Brindlow (compute)", "class": "compute", "limits": [
      {"kind": "concurrent_jobs", "value": 80, "per": "at_once", "unit": "jobs", "note": "Jobs running at once, shared by every user of the account (as measured)."},
      {"kind": "creations_per_hour", "value": 0, "per": "hour", "unit": "jobs", "note": "None assumed: the backend learns the account's hourly limit from the provider's own refusal (#740); override to set one."},
      {"kind": "reserve", "value": 8, "per": "at_once", "unit": "jobs", "note": "Concurrency kept back for high-priority work (Halvorix's own choice, not the provider's)."},
      {"kind": "max_job_secs", "value": 7200, "per": "job", "unit": "seconds", "note": "The longest one job may run."},
      {"kind": "min_billed_secs", "value": 60, "per": "job", "unit": "seconds", "note": "The least a job is billed."}
    ]},
    {"id": "hetzner", "name": "Hetzner Cloud (compute)", "class": "compute", "limits": [
      {"kind": "api_requests_per_hour", "value": 3600, "per": "hour", "unit": "requests", "note": "API requests per project token (refills at 1 a second)."},
      {"kind": "servers_per_project", "value": 10, "per": "project", "unit": "servers", "verified": false, "note": "The default for a new project; raised on request, so override per account."}
    ]},
    {"id": "aws", "name": "AWS EC2 (compute)", "class": "compute", "limits": [
      {"kind": "run_instances_per_second", "value": 2, "per": "second", "unit": "requests", "verified": false, "note": "Placeholder: the sustained refill of the launch call's throttle, per account and region."},
      {"kind": "describe_per_second", "value": 20, "per": "second", "unit": "requests", "verified": false, "note": "Placeholder: the sustained refill of the read calls' throttle."},
      {"kind": "vcpus_on_demand_standard", "value": 0, "per": "account", "unit": "vcpus", "verified": false, "note": "Placeholder: the account's Standard on-demand vCPU quota is per account and region; set it by override."}
    ]},
    {"id": "agent-zazo", "name": "Agent plans (placeholder)", "class": "agent", "limits": [
      {"kind": "sessions_concurrent", "value": 0, "per": "at_once", "unit": "sessions", "verified": false, "note": "Placeholder: a zazo's concurrent sessions."},
      {"kind": "usage_windows_per_day", "value": 0, "per": "day", "unit": "windows", "verified": false, "note": "Placeholder: a zazo's usage windows; a usage limit parks the agent and is read from its reply."}
    ]}
  ]
}
)json";

// The pointer leads into `s` and holds only while that Standards lives and its list is unchanged.
const Provider* find_provider(const Standards& s, std::string_view id) {
  for (const Provider& p : s.providers)
    if (p.id == id) return &p;
  return nullptr;
}

// Kinds are looked up within one provider because they repeat across providers: rest_per_hour
// stands under two of them with different values.
const Standard* find_standard(const Provider& p, std::string_view kind) {
  for (const Standard& l : p.limits)
    if (l.kind == kind) return &l;
  return nullptr;
}

// The last entry of the list that `fits`.
template <class Fits>
const Override* last_of(const std::vector<Override>& list, Fits fits) {
  // Walking from the back lets a later entry replace an earlier one for the same limit: with 100
  // and then 200 listed, 200 holds.
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (fits(*it)) return &*it;
  return nullptr;
}

}  // namespace detail_limits

Result<Standards> standards_from_json(std::string_view text) { return base::from_json<Standards>(text); }

Result<Overrides> read_overrides_yaml(std::string_view text) { return base::from_yaml<Overrides>(text); }

// Turns override text into a list, all or nothing: one entry with an unknown provider or kind
// rejects the whole text, so a misspelt name is reported instead of being silently ignored.
// Accounts and values are not checked here.
Result<std::vector<Override>> parse_limit_overrides(std::string_view text, const Standards& standards) {
  // Blank text means no overrides and never reaches the YAML reader. An empty text passes too,
  // since all_of holds on an empty range.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }))
    return std::vector<Override>{};
  HX_ASSIGN(Overrides read, with_context(read_overrides_yaml(text), "limits file"));
  for (const Override& o : read.limits) {
    const Provider* provider = detail_limits::find_provider(standards, o.provider);
    if (!provider || !detail_limits::find_standard(*provider, o.kind))
      return fail("no limit `{}` of provider `{}`", o.kind, o.provider);
  }
  // A member of a local is not moved implicitly on return, so the move is spelt out to spare a
  // copy.
  return std::move(read.limits);
}

std::string_view builtin_standards_text() { return detail_limits::kStandards; }

// Parses the table anew on each call, so the caller owns its copy. The text is part of the program
// and no caller could repair it, which is why a parse failure ends the process instead of
// returning an error.
Standards builtin_standards() {
  auto parsed = standards_from_json(detail_limits::kStandards);
  if (!parsed) {
    fmt::print(stderr, "standards.json parses: {}\n", parsed.error().to_string());
    std::abort();
  }
  return std::move(*parsed);
}

LimitBook new_limit_book(std::string account) {
  LimitBook book;
  book.standards = builtin_standards();
  book.account = std::move(account);
  return book;
}

// A file that is absent and one that cannot be read both come back as empty text, which parses to
// no overrides.
std::string read_install_limits_text(const std::filesystem::path& home) {
  auto bytes = base::read_file_if_exists(home / kInstallLimitsFile);
  if (!bytes || !*bytes) return std::string();
  return base::utf8_lossy(**bytes);
}

// Unlike the install file, a failed read of the store is passed on as an error; only an absent key
// counts as empty text.
Result<std::string> read_tenant_limits_text(const seam::TenantStore& store) {
  HX_ASSIGN(auto bytes, seam::store_read(store, kTenantLimitsKey));
  if (!bytes) return std::string();
  return base::utf8_lossy(*bytes);
}

// The book is made first because both texts are checked against its standards. Either text failing
// fails the whole load, with the context telling which of the two it was. Observed limits are not
// filled in here: note_observed_limits adds them later.
Result<LimitBook> load_limit_book(const std::filesystem::path& home, const seam::TenantStore& store,
                                  std::string account) {
  const std::string install_text = read_install_limits_text(home);
  LimitBook book = new_limit_book(std::move(account));
  HX_ASSIGN(book.install_overrides,
            with_context(parse_limit_overrides(install_text, book.standards), std::string(kInstallLimitsFile)));
  HX_ASSIGN(std::string tenant_text, read_tenant_limits_text(store));
  HX_ASSIGN(book.tenant_overrides,
            with_context(parse_limit_overrides(tenant_text, book.standards), std::string(kTenantLimitsKey)));
  return book;
}

// An unknown provider or kind gives nullopt and not a zero value, because zero means no limit.
// Example: with a standard of 5000 and an observed 15000 the answer is 15000; add an install
// override of 12000 and it is 12000, since an override wins whether it is higher or lower.
std::optional<EffectiveLimit> effective_limit(const LimitBook& book, std::string_view provider,
                                              std::string_view account, std::string_view kind) {
  using namespace detail_limits;
  const Provider* p = find_provider(book.standards, provider);
  if (!p) return std::nullopt;
  const Standard* standard = find_standard(*p, kind);
  if (!standard) return std::nullopt;
  auto same_limit = [&](const Override& o) { return o.provider == provider && o.kind == kind; };
  // A tenant's account-less override is for its own account alone.
  const Override* found = last_of(book.tenant_overrides, [&](const Override& o) {
    return same_limit(o) && (o.account.empty() ? account == book.account : o.account == account);
  });
  // The install's: the account's own, else the one for every account.
  if (!found)
    found = last_of(book.install_overrides, [&](const Override& o) { return same_limit(o) && o.account == account; });
  if (!found)
    found = last_of(book.install_overrides, [&](const Override& o) { return same_limit(o) && o.account.empty(); });
  // Starts from the standard, and only value and source are replaced below. An override is
  // therefore read in the standard's own unit and period.
  EffectiveLimit out{std::string(provider), std::string(account), std::string(kind), standard->value, standard->per,
                       standard->unit, LimitSource::standard, standard->verified, standard->note};
  const auto observed = book.observed.find(LimitKey{std::string(provider), std::string(account), std::string(kind)});
  if (found) {
    out.value = found->value;
    out.source = LimitSource::override;
  } else if (observed != book.observed.end()) {
    out.value = observed->second;
    out.source = LimitSource::observed;
  }
  return out;
}

// Keeps what the provider itself reported, per account. A limit absent from a later answer keeps
// the value seen last, as entries are overwritten but not removed.
void note_observed_limits(LimitBook& book, std::string_view provider, std::string_view account,
                          const nlohmann::json& usage) {
  const Provider* p = detail_limits::find_provider(book.standards, provider);
  if (!p || !usage.is_object()) return;
  for (const Standard& s : p->limits) {
    const auto value = standard_limit_value(s, usage);
    // A reported 0 is dropped: stored, it would read as no limit and hide the standard.
    if (!value || value->second == 0) continue;
    book.observed[LimitKey{p->id, std::string(account), value->first}] = value->second;
  }
}

// Reads one limit out of a usage answer. For a standard of kind rest_per_hour observed as `core`,
// {"limit": {"core": 15000}} gives rest_per_hour with 15000. A missing pool, a fraction or a text
// gives nullopt.
std::optional<std::pair<std::string, uint64_t>> standard_limit_value(const Standard& standard,
                                                                     const nlohmann::json& usage) {
  if (!standard.observe || !usage.is_object()) return std::nullopt;
  auto pools = usage.find("limit");
  if (pools == usage.end() || !pools->is_object()) return std::nullopt;
  auto v = pools->find(*standard.observe);
  if (v == pools->end() || !v->is_number_integer()) return std::nullopt;
  // Signed integers pass the check above as well, and a -1 read as uint64_t would wrap to a huge
  // limit.
  if (!v->is_number_unsigned() && v->get<int64_t>() < 0) return std::nullopt;
  return std::pair{standard.kind, v->get<uint64_t>()};
}

// Parsing comes before the write, so rejected text leaves the stored one in place. The text is
// stored as given and replaces the former one whole; blank text clears the tenant's overrides.
Result<std::vector<Override>> set_tenant_limits(const seam::TenantStore& store, std::string_view text) {
  HX_ASSIGN(auto list, parse_limit_overrides(text, builtin_standards()));
  HX_TRY(seam::store_write(store, kTenantLimitsKey, text));
  return list;
}

Result<std::vector<Override>> set_install_limits(const std::filesystem::path& home, std::string_view text) {
  HX_ASSIGN(auto list, parse_limit_overrides(text, builtin_standards()));
  HX_TRY(seam::write_file_atomic(home / kInstallLimitsFile, text));
  return list;
}

nlohmann::json overrides_answer(const std::vector<Override>& list) {
  nlohmann::json rows = nlohmann::json::array();
  for (const Override& o : list)
    rows.push_back({{"provider", o.provider}, {"account", o.account}, {"kind", o.kind}, {"value", o.value}});
  return nlohmann::json{{"limits", std::move(rows)}};
}

// One row per limit of each provider, or of the one named by `filter`, for the book's account and
// for other accounts the tenant's overrides name. Accounts named only in install overrides get no
// rows.
nlohmann::json limit_rows(const LimitBook& book, const std::map<std::string, nlohmann::json>& usage,
                          const std::optional<std::string>& filter) {
  nlohmann::json rows = nlohmann::json::array();
  for (const Provider& p : book.standards.providers) {
    if (filter && p.id != *filter) continue;
    std::vector<std::string> accounts{book.account};
    for (const Override& o : book.tenant_overrides)
      if (o.provider == p.id && !o.account.empty() &&
          std::find(accounts.begin(), accounts.end(), o.account) == accounts.end())
        accounts.push_back(o.account);
    const nlohmann::json* answer = nullptr;
    if (auto it = usage.find(p.id); it != usage.end()) answer = &it->second;
    for (const std::string& account : accounts) {
      for (const Standard& s : p.limits) {
        auto limit = effective_limit(book, p.id, account, s.kind);
        if (!limit) continue;
        nlohmann::json row = base::to_json_value(*limit);
        row["name"] = p.name;
        std::optional<double> left;
        // `usage` is keyed by provider alone, so its answer is applied to the book's own account;
        // rows of other accounts keep a null `left`.
        if (s.observe && answer && answer->is_object() && account == book.account)
          if (auto pools = answer->find("left"); pools != answer->end() && pools->is_object())
            if (auto v = pools->find(*s.observe); v != pools->end() && v->is_number()) left = v->get<double>();
        row["left"] = left ? nlohmann::json(*left) : nlohmann::json(nullptr);
        row["used"] = nullptr;
        // `left` is the fraction remaining: a limit of 5000 with 0.75 left gives 1250 used.
        // Without a reading, or with a limit of 0, `used` stays null, which tells unknown from
        // nothing used.
        if (left && limit->value != 0) {
          const double used = std::round(static_cast<double>(limit->value) * (1.0 - *left));
          // A fraction above 1 makes `used` negative, and casting a negative double to an unsigned
          // type is undefined, so it is held at 0.
          row["used"] = used <= 0 ? uint64_t{0} : static_cast<uint64_t>(used);
        }
        rows.push_back(std::move(row));
      }
    }
  }
  return rows;
}

}  // namespace halvorix::daemon
