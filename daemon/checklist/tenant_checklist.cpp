/*
 * Turns a tenant's facts into the rows of its setup checklist, each with a state, a sentence and,
 * where something is amiss, a way to put it right. The JSON of the webhook view is first read by
 * repo_status_fact into a plain status, which the caller keeps in the facts under the repo's name.
 * tenant_checklist_rows then asks one builder per subject, and the forge and webhook rows look
 * those statuses up again by name. The builders share no state beyond the constant facts, and each
 * returns at the first case that fits, so the order of the cases decides which trouble is shown.
 */
#include "daemon/checklist/tenant_checklist.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/facts/small_functions.hpp"

namespace halvorix::daemon {

namespace detail_tenant_checklist {

// Missing, of another type and empty all come back as none, so a caller can take a value here as
// something worth showing. The key is tested before it is indexed because a const json must not be
// indexed with a key it lacks.
std::optional<std::string> nonempty_text(const nlohmann::json& entry, const char* key) {
  if (!entry.contains(key) || !entry[key].is_string()) return std::nullopt;
  std::string text = entry[key].get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

// Needs a real JSON boolean: the text "true" or the number 1 reads as false, as does an entry that
// is not an object.
bool is_true(const nlohmann::json& entry, const char* key) {
  return entry.is_object() && entry.contains(key) && entry[key].is_boolean() && entry[key].get<bool>();
}

// Holds braces of its own, so it has to reach fmt::format as an argument; inside a format string
// {"token":…} would be parsed as a replacement field.
constexpr std::string_view kSetTokenHow =
    "`halvorix call set_forge_token -` with {\"token\":\"…\"} on stdin";

// A missing token is settled first, since gaps in access mean something only for a token that is
// set. The ok state therefore means that no probe reported a gap, which also holds when no repo
// has been probed.
ChecklistRow forge_row(const TenantChecklistFacts& facts) {
  if (!facts.forge_token) {
    ChecklistRow row = new_checklist_row("forge", "Forge token", RowState::unset,
                                         "Not set: Halvorix cannot read your repos or post check results");
    row.how = fmt::format("Set it on the host: {} (a token is never typed into a page)", kSetTokenHow);
    return row;
  }
  const std::vector<std::string> gaps = repo_access_gaps(facts);
  if (!gaps.empty()) {
    ChecklistRow row = new_checklist_row("forge", "Forge token", RowState::broken,
                                         fmt::format("Set, but it lacks access on {}", fmt::join(gaps, "; ")));
    row_with_fix(row, "Check it again", "webhook_sync");
    row.how = fmt::format(
        "Give it write and admin access on these repos (a classic token: the `repo` and `admin:repo_hook` scopes; a "
        "fine-grained one: Contents, Pull requests, Commit statuses and Webhooks, read and write), then set it "
        "again: {}",
        kSetTokenHow);
    return row;
  }
  return new_checklist_row("forge", "Forge token", RowState::ok,
                           "Set: Halvorix reads your repos and posts check results with it");
}

// With a repo registered the row is ok whatever the token's state; the need for the token is
// attached only while the list is empty.
ChecklistRow repos_row(const TenantChecklistFacts& facts) {
  if (!facts.repos.empty())
    return new_checklist_row("repos", "Repos", RowState::ok,
                             fmt::format("{} registered", counted(facts.repos.size(), "repo")));
  ChecklistRow row =
      new_checklist_row("repos", "Repos", RowState::unset, "No repo is registered: nothing is checked");
  row_with_fix(row, "Add the repo", "repo_add");
  // Writes through row.fix, so it has to stay after row_with_fix, which gives the row its fix.
  row.fix->input = FixInput{"repo", "Repo", "owner/name"};
  row_with_need(row, "forge", "Forge token", facts.forge_token);
  return row;
}

// One source of machines is enough for ok: Halvorix compute, a backend of the tenant's own that is
// on, or both. Only with compute off and a count of 0 is the row broken, because checks would then
// wait without end.
ChecklistRow compute_row(const TenantChecklistFacts& facts) {
  const uint64_t n = facts.own_backends_on;
  if (facts.compute_on && n > 0)
    return new_checklist_row("compute", "Compute", RowState::ok,
                             fmt::format("Halvorix compute and {} of your own", counted(n, "backend")));
  if (facts.compute_on)
    return new_checklist_row("compute", "Compute", RowState::ok, "Halvorix compute runs your checks");
  if (n > 0)
    return new_checklist_row("compute", "Compute", RowState::ok, fmt::format("{} of your own", counted(n, "backend")));
  ChecklistRow row = new_checklist_row(
      "compute", "Compute", RowState::broken,
      "None: Halvorix compute is off for this tenant and none of your own backends is on, so checks wait for a "
      "machine that never comes");
  row.how = "Add your own on the Backends page (/backends?edit=1), or ask the operator to turn Halvorix compute on";
  return row;
}

// An install without a link is `off` rather than broken, and the row offers no fix because linking
// is left to the operator.
ChecklistRow cloud_row(const TenantChecklistFacts& facts) {
  if (facts.cloud_linked)
    return new_checklist_row("cloud", "Cloud link", RowState::ok, fmt::format("Linked to {}", facts.service));
  return new_checklist_row("cloud", "Cloud link", RowState::off,
                           "Not linked: the operator links this install for webhooks through the relay and the cloud "
                           "console");
}

// Cases run from worst to best: a refusal, then silence, then a working hook, then none. An entry
// with both `error` and `registered` set is thus shown as broken, not as delivering.
ChecklistRow webhook_row(const TenantChecklistFacts& facts, const std::string& repo) {
  const std::string id = "webhook:" + repo;
  const std::string title = "Webhook · " + repo;
  const std::map<std::string, std::string> args{{"repo", repo}};
  auto found = facts.repo_status.find(repo);
  // Stands in for a repo without a status, which then falls through to the unregistered cases. It
  // is a named local because `s` is a reference and needs an object that lives to the end of the
  // function.
  const RepoStatusFact none;
  const RepoStatusFact& s = found != facts.repo_status.end() ? found->second : none;
  // Carries its own leading space, so the sentences below can splice it in right after a full stop
  // and read well when it is empty.
  const std::string r =
      s.forge_last_response ? fmt::format(" The forge's last response: {}.", *s.forge_last_response) : "";
  if (s.error) {
    ChecklistRow row = new_checklist_row(id, title, RowState::broken,
                                         fmt::format("The forge refused it: {}.{} Polling covers it meanwhile", *s.error, r));
    row_with_fix(row, "Register it again", "webhook_sync", args);
    return row;
  }
  if (s.silent) {
    ChecklistRow row = new_checklist_row(
        id, title, RowState::silent,
        fmt::format("Registered, but the forge has delivered nothing since a change the poll saw.{} Polling covers it "
                    "meanwhile",
                    r));
    row_with_fix(row, "Repair it", "webhook_sync", args);
    return row;
  }
  if (s.registered) {
    // An explicit `via` decides; the address is searched for the relay's path only when the view
    // gave none. A `via` of "direct" therefore wins even over an address containing /cloud/hook/.
    const bool relay = s.via ? *s.via == "relay" : s.url.find("/cloud/hook/") != std::string::npos;
    const std::string way = relay ? std::string("through the cloud relay") : fmt::format("direct to {}", s.url);
    const std::string last = s.last_delivery_ago
                                 ? fmt::format("; the last delivery {} ago", short_duration(*s.last_delivery_ago))
                                 : std::string("; no delivery yet");
    return new_checklist_row(id, title, RowState::ok, fmt::format("Delivering {}{}", way, last));
  }
  // The price of having no webhook, shared by the unset and the declined row. With poll_seconds at
  // 20 it reads "up to 20 s late".
  const std::string polling = fmt::format(
      "PRs and pushes are noticed only by polling: up to {} s late, later when GitHub's API budget runs low, and "
      "every poll spends that budget",
      facts.poll_seconds);
  const std::string cost = fmt::format(
      "{}. Through the relay, webhooks pass through {} in transit; nothing is stored there", polling, facts.service);
  // Either way of delivery makes this a row still to be done; with neither, the row below counts
  // as declined.
  if (facts.relay_on || facts.public_url) {
    // A public URL needs no link, so the hook can be registered at once. With the relay on, no
    // public URL and no link, the text says it is waiting for the link, and the need added below
    // points to the cloud row.
    const std::string why = facts.public_url || facts.cloud_linked
                                ? std::string("Not registered yet")
                                : std::string("None yet: it arrives through the cloud relay once this install is linked");
    ChecklistRow row = new_checklist_row(id, title, RowState::unset, why);
    row_with_fix(row, "Register it now", "webhook_sync", args);
    if (!facts.public_url) row_with_need(row, "cloud", "Cloud link", facts.cloud_linked);
    row.cost = cost;
    row.choice = "webhooks";
    return row;
  }
  ChecklistRow row = new_checklist_row(id, title, RowState::declined, "Off by choice: relay delivery is turned off");
  row_with_fix(row, "Deliver it through the cloud relay", "webhook_sync", {{"via", "relay"}});
  row_with_need(row, "cloud", "Cloud link", facts.cloud_linked);
  row.how = "Or give this install a public URL: `halvorix call webhook_sync --url https://…`";
  // Looks under the same key that the unset row names as its choice. Without a recorded choice the
  // row is still declined, but `declined` stays unfilled.
  if (auto c = facts.choices.find("webhooks"); c != facts.choices.end()) row.declined = c->second;
  row.cost = cost;
  return row;
}

ChecklistRow notifications_row(const TenantChecklistFacts& facts) {
  const uint64_t h = facts.hooks;
  // Notices given up count only while a hook exists; with none left the row falls to unset,
  // whatever is still in the list. The list runs oldest first, so back() is the latest, and the
  // emptiness test has to come before it.
  if (h > 0 && !facts.given_up.empty()) {
    const GivenUpNotice& last = facts.given_up.back();
    ChecklistRow row = new_checklist_row(
        "notifications", "Notifications", RowState::broken,
        fmt::format("{} given up in the last day; the last, to {}: {}", counted(facts.given_up.size(), "notice"),
                    last.target, last.error));
    row.how = "Check the hook's address on Project settings (/settings)";
    return row;
  }
  if (h > 0)
    return new_checklist_row("notifications", "Notifications", RowState::ok,
                             fmt::format("{} send{} alarms", counted(h, "hook"), h == 1 ? "s" : ""));
  ChecklistRow row = new_checklist_row(
      "notifications", "Notifications", RowState::unset,
      "None: no hook sends alarms anywhere (a failing target, a stalled merge queue, a silent webhook)");
  row.how = "Pick what to be told of on Project settings (/settings), or `halvorix call set_hooks`";
  mark_row_choice(row, "notifications", "An alarm reaches nobody unless someone opens the console", facts.choices);
  return row;
}

// Names the repos without a cap in registry order. An empty repo list would come out as "Every
// repo has a daily cap", which is why tenant_checklist_rows leaves this row out then.
ChecklistRow budgets_row(const TenantChecklistFacts& facts) {
  std::vector<std::string> uncapped;
  for (const ChecklistRepo& r : facts.repos)
    if (!r.capped) uncapped.push_back(r.name);
  if (uncapped.empty()) return new_checklist_row("budgets", "Budgets", RowState::ok, "Every repo has a daily cap");
  ChecklistRow row =
      new_checklist_row("budgets", "Budgets", RowState::off,
                        fmt::format("No daily cap on {}: its checks spend without a limit", fmt::join(uncapped, ", ")));
  row.how = "Set one on Budget & compute (/settings/budget)";
  return row;
}

}  // namespace detail_tenant_checklist

RepoStatusFact repo_status_fact(const nlohmann::json& entry) {
  namespace d = detail_tenant_checklist;
  RepoStatusFact s;
  if (!entry.is_object()) return s;
  // An `access` holding an `error` is a probe that failed, so it stays none and is not read as
  // three refusals. In a probe that answered, a power that is missing or not a boolean counts as
  // refused.
  if (entry.contains("access") && entry["access"].is_object() && !entry["access"].contains("error")) {
    const nlohmann::json& a = entry["access"];
    s.access = RepoAccessFact{d::is_true(a, "pull"), d::is_true(a, "push"), d::is_true(a, "admin")};
  }
  s.error = d::nonempty_text(entry, "error");
  s.silent = d::is_true(entry, "silent");
  s.registered = d::is_true(entry, "registered");
  if (entry.contains("via") && entry["via"].is_string()) s.via = entry["via"].get<std::string>();
  if (entry.contains("url") && entry["url"].is_string()) s.url = entry["url"].get<std::string>();
  s.forge_last_response = d::nonempty_text(entry, "forge_last_response");
  if (entry.contains("last_delivery_ago")) {
    const nlohmann::json& ago = entry["last_delivery_ago"];
    // The library keeps signed and unsigned integers as distinct kinds, so a count stored as
    // signed is accepted too once it is known not to be negative: 90 is kept in either form, while
    // -5 or 1.5 leaves the field none.
    if (ago.is_number_unsigned()) s.last_delivery_ago = ago.get<uint64_t>();
    else if (ago.is_number_integer() && ago.get<int64_t>() >= 0) s.last_delivery_ago = ago.get<uint64_t>();
  }
  return s;
}

// A repo without a status or without a probe that answered is skipped: not knowing is not a gap.
std::vector<std::string> repo_access_gaps(const TenantChecklistFacts& facts) {
  std::vector<std::string> gaps;
  for (const ChecklistRepo& repo : facts.repos) {
    auto s = facts.repo_status.find(repo.name);
    if (s == facts.repo_status.end() || !s->second.access) continue;
    const RepoAccessFact& a = *s->second.access;
    // A webhook the forge took and keeps is the proof that the webhook can
    // be registered, whatever the repo's roles say of the token's holder.
    const bool hooked = s->second.registered && !s->second.error;
    // With pull and push granted, admin refused and a hook registered without error, admin is
    // passed as true, so the missing role is not reported.
    if (auto gap = access_gaps_text(repo.name, a.pull, a.push, a.admin || hooked)) gaps.push_back(std::move(*gap));
  }
  return gaps;
}

// The order here is the order of the answer. Two repos give eight rows: four fixed ones, two
// webhooks, notifications and budgets; no repos give five.
std::vector<ChecklistRow> tenant_checklist_rows(const TenantChecklistFacts& facts) {
  namespace d = detail_tenant_checklist;
  std::vector<ChecklistRow> rows;
  rows.push_back(d::forge_row(facts));
  rows.push_back(d::repos_row(facts));
  rows.push_back(d::compute_row(facts));
  rows.push_back(d::cloud_row(facts));
  for (const ChecklistRepo& repo : facts.repos) rows.push_back(d::webhook_row(facts, repo.name));
  rows.push_back(d::notifications_row(facts));
  if (!facts.repos.empty()) rows.push_back(d::budgets_row(facts));
  return rows;
}

}  // namespace halvorix::daemon
