/*
 * Builds the install's checklist from facts gathered beforehand; it does no reading or writing of
 * its own, and ages are measured against the time in the facts. install_backend_facts turns a JSON
 * list of backends into typed facts, and install_checklist_rows passes the facts to one row
 * function for each subject and joins the results. Each row function tests its cases in order and
 * returns at the first that fits, so the order of the tests decides which trouble is shown. Rows
 * that may be declined go through mark_row_choice last, once their state and reason are set.
 */
#include "daemon/checklist/install_checklist.hpp"

#include <cstdint>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace halvorix::daemon {

namespace detail_install_checklist {

// Gives nothing for a missing key or a value of another type, so malformed input reads the same as
// absent input.
std::optional<std::string> text_of(const nlohmann::json& o, const char* key) {
  if (!o.is_object() || !o.contains(key) || !o[key].is_string()) return std::nullopt;
  return o[key].get<std::string>();
}

// A time at or after now counts as 0 seconds ago; a plain subtraction would wrap to a huge age
// when a clock runs behind.
uint64_t since(uint64_t now, uint64_t at) { return at < now ? now - at : 0; }

// A whole number that is not negative.
std::optional<uint64_t> count_of(const nlohmann::json& o, const char* key) {
  if (!o.is_object() || !o.contains(key)) return std::nullopt;
  const nlohmann::json& v = o[key];
  // The library keeps unsigned and signed whole numbers apart. A signed value of 0 or more is
  // accepted below; -1 and 1.5 both give nothing.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

ChecklistRow ui_row(const InstallChecklistFacts& facts) {
  if (facts.ui_url) return new_checklist_row("ui", "UI reach", RowState::ok, fmt::format("Reached on {}", *facts.ui_url));
  // This row has instructions in `how` but no fix, so it names no operation to run.
  ChecklistRow row =
      new_checklist_row("ui", "UI reach", RowState::unset, "Not set up: the UI answers this machine alone");
  row.how = "Set it in the setup wizard (/setup), or `halvorix call ui_setup --reach lan`";
  return row;
}

ChecklistRow tenants_row(const InstallChecklistFacts& facts) {
  if (!facts.tenants.empty()) {
    std::string names;
    for (const std::string& t : facts.tenants) names += (names.empty() ? "" : ", ") + t;
    return new_checklist_row("tenants", "Tenants", RowState::ok, names);
  }
  ChecklistRow row = new_checklist_row("tenants", "Tenants", RowState::unset, "None: nobody's repos can be registered");
  row_with_fix(row, "Add the tenant", "tenant_add");
  // row_with_fix has just filled `fix`, which makes this dereference valid. The input's name,
  // "name", is the argument of tenant_add that the typed value fills.
  row.fix->input = FixInput{"name", "Tenant", "acme"};
  return row;
}

constexpr std::string_view kKeyHow = "Give it its key on Backends (/operator/backends)";

// Tests what is set on this install before what the last test said: turned off, key missing,
// breaker open, then the status. A backend that is turned off therefore never shows red, even with
// no key or an open breaker.
ChecklistRow backend_row(const InstallChecklistFacts& facts, const InstallBackendFact& b) {
  const std::string id = "backend:" + b.name;
  const std::string title = "Backend · " + b.name;
  const std::string label = b.label.value_or("backend");
  // The test operations need to know which backend they act on, so its name goes in as their
  // argument.
  const std::map<std::string, std::string> args{{"name", b.name}};
  if (b.turned_off) return new_checklist_row(id, title, RowState::off, fmt::format("{}, turned off", label));
  if (b.key_missing) {
    ChecklistRow row =
        new_checklist_row(id, title, RowState::unset, fmt::format("{} with no key: it cannot start a machine", label));
    row.how = std::string(kKeyHow);
    return row;
  }
  if (b.breaker_open) {
    // A breaker with no recorded start reads as open for "0 s".
    const uint64_t open_for = b.breaker_since ? since(facts.now, *b.breaker_since) : 0;
    ChecklistRow row = new_checklist_row(
        id, title, RowState::broken,
        fmt::format("Its breaker is open, {} now: {}. Work goes to other backends meanwhile", short_duration(open_for),
                    b.breaker_why.value_or("it failed")));
    row_with_fix(row, "Test it now", "backend_test", args);
    return row;
  }
  // The leading space and the brackets are part of this text, so the sentences below can append it
  // directly and end cleanly when nothing was said.
  const std::string s = b.said ? fmt::format(" ({})", *b.said) : "";
  // A missing status becomes an empty word, which matches none of the cases below and ends at the
  // last row.
  const std::string state = b.status.value_or("");
  if (state == "no key") {
    ChecklistRow row = new_checklist_row(id, title, RowState::unset, fmt::format("{} with no key", label));
    row.how = std::string(kKeyHow);
    return row;
  }
  if (state == "connected") return new_checklist_row(id, title, RowState::ok, fmt::format("{}, connected", label));
  if (state == "key invalid") {
    ChecklistRow row =
        new_checklist_row(id, title, RowState::broken, fmt::format("{}: the provider refused its key{}", label, s));
    row.how = "Replace the key on Backends (/operator/backends)";
    return row;
  }
  if (state == "unreachable") {
    ChecklistRow row = new_checklist_row(id, title, RowState::broken, fmt::format("{}: unreachable{}", label, s));
    row_with_fix(row, "Test it again", "backend_test", args);
    return row;
  }
  // Off and not red: a backend without a known test result offers a test but does not count as
  // needing attention.
  ChecklistRow row = new_checklist_row(id, title, RowState::off, fmt::format("{}, never tested", label));
  row_with_fix(row, "Test it now", "backend_test", args);
  return row;
}

ChecklistRow cloud_row(const InstallChecklistFacts& facts, const std::string& tenant, bool linked) {
  const std::string id = "cloud:" + tenant;
  const std::string title = "Cloud link · " + tenant;
  if (linked) return new_checklist_row(id, title, RowState::ok, fmt::format("Linked to {}", facts.service));
  ChecklistRow row = new_checklist_row(id, title, RowState::unset, "Not linked");
  row_with_fix(row, "Link it", "cloud_connect", {{"tenant", tenant}});
  // The item is "cloud" for the whole install, not "cloud:" with the tenant, so one decision
  // declines the row of every tenant that is not linked. Linked tenants returned above and stay
  // ok.
  mark_row_choice(row, "cloud",
                  "No cloud console for this tenant, and its webhooks cannot arrive through the relay: they are "
                  "noticed by polling unless this install has a public URL. Linked, metadata goes up (usage records, "
                  "the state of PRs and checks); logs, diffs and secrets never leave",
                  facts.choices);
  return row;
}

ChecklistRow backups_row(const InstallChecklistFacts& facts) {
  const BackupFact& b = facts.backups;
  // Only an install with no destination can be declined here. Once a destination is set, the
  // choice is not looked at, and a failed or late snapshot shows red.
  if (!b.destination) {
    ChecklistRow row = new_checklist_row("backups", "Backups", RowState::unset, "None: this install is not backed up");
    row_with_fix(row, "Back up there", "backup_set");
    row.fix->input = FixInput{"url", "Where", "/var/backups/halvorix"};
    mark_row_choice(row, "backups", "A lost disk loses every tenant's results, tokens and secrets", facts.choices);
    return row;
  }
  const std::string& d = *b.destination;
  const std::string every = short_duration(b.every);
  // Waiting for the first snapshot is off, not broken, so a newly set destination raises no alarm.
  if (!b.last) {
    ChecklistRow row = new_checklist_row("backups", "Backups", RowState::off,
                                         fmt::format("To {}, every {}: the first snapshot is still to come", d, every));
    row_with_fix(row, "Back up now", "backup_now");
    return row;
  }
  const uint64_t age = since(facts.now, b.last->at);
  if (b.last->ok) {
    // One missed snapshot is tolerated: with one due every 86400 s, an age of 172800 is still ok
    // and 172801 is broken. The first test keeps the doubling from overflowing; for an interval
    // that large, any age passes.
    if (b.every > UINT64_MAX / 2 || age <= 2 * b.every)
      return new_checklist_row("backups", "Backups", RowState::ok,
                               fmt::format("To {}, every {}; the last good snapshot {} ago", d, every,
                                           short_duration(age)));
    ChecklistRow row = new_checklist_row(
        "backups", "Backups", RowState::broken,
        fmt::format("The last good snapshot to {} is {} old, though one is due every {}", d, short_duration(age), every));
    row_with_fix(row, "Back up now", "backup_now");
    return row;
  }
  // A failed last snapshot is broken whatever its age, and an empty error text is treated like a
  // missing one.
  ChecklistRow row =
      new_checklist_row("backups", "Backups", RowState::broken,
                        fmt::format("The last snapshot to {}, {} ago, failed: {}", d, short_duration(age),
                                    b.last->error && !b.last->error->empty() ? *b.last->error : "no reason given"));
  row_with_fix(row, "Back up now", "backup_now");
  return row;
}

ChecklistRow updates_row(const InstallChecklistFacts& facts) {
  const std::string& v = facts.version;
  const std::string cost = fmt::format("This install stays on {}: fixes and security updates arrive only by hand", v);
  // The mode decides before the channel does, so with updates off neither a missing channel nor a
  // failed look shows red.
  if (facts.update_mode == "off") {
    ChecklistRow row = new_checklist_row("updates", "Updates", RowState::declined, "Off by choice: updates off");
    row_with_fix(row, "Turn updates on", "update_settings", {{"mode", "auto"}});
    // Declined here comes from the update mode, not from the setup choices, so who did it is taken
    // from the facts. `choice` stays unset, as turning updates on again goes through the fix.
    row.declined = facts.updates_off_by;
    row.cost = cost;
    return row;
  }
  if (!facts.channel) {
    ChecklistRow row = new_checklist_row("updates", "Updates", RowState::unset,
                                         fmt::format("No release channel: this install stays on {}", v));
    row_with_fix(row, fmt::format("Follow {}", facts.downloads_host), "update_channel", {{"url", facts.downloads_url}});
    row.how = "Or follow a repo's releases: `halvorix call update_channel --tenant <tenant> --repo <owner/name>`";
    mark_row_choice(row, "updates", cost, facts.choices);
    return row;
  }
  const ChannelFact& c = *facts.channel;
  // A failed look comes before a problem and before a waiting release, so an old result is not
  // shown as the current state.
  if (c.error) {
    ChecklistRow row = new_checklist_row("updates", "Updates", RowState::broken,
                                         fmt::format("Following {}, but the last look failed: {}", c.followed, *c.error));
    row_with_fix(row, "Look again", "update_check");
    return row;
  }
  if (c.problem) {
    ChecklistRow row = new_checklist_row("updates", "Updates", RowState::broken, *c.problem);
    row.how = "See Updates (/operator/updates)";
    return row;
  }
  // A look time of 0 means no look is recorded, and the text then leaves the age out instead of
  // counting from the epoch.
  const std::string w =
      c.looked_at != 0 ? fmt::format("; looked {} ago", short_duration(since(facts.now, c.looked_at))) : "";
  // A waiting release keeps the row ok: the person is offered the update but the row is not
  // counted as red.
  if (c.waiting) {
    ChecklistRow row =
        new_checklist_row("updates", "Updates", RowState::ok,
                          fmt::format("Running {}; {} is verified and waits for Update now{}", v, *c.waiting, w));
    row_with_fix(row, "Update now", "update_now");
    return row;
  }
  // Any mode other than "off" and "notify" is described as installing by itself.
  return new_checklist_row("updates", "Updates", RowState::ok,
                           fmt::format("Following {}; running {}; {}{}", c.followed, v,
                                       facts.update_mode == "notify" ? "each new release waits for Update now"
                                                                     : "each new release installs itself",
                                       w));
}

ChecklistRow alarms_row(const InstallChecklistFacts& facts) {
  // Hooks that exist settle the row before the choices are looked at, so an earlier decision to
  // decline alarms has no effect once a hook is set.
  if (facts.host_hooks > 0)
    return new_checklist_row(
        "alarms", "Operator alarms", RowState::ok,
        fmt::format("{} sent the install's alarms, and every tenant's that blocks its merge queue or a release",
                    counted(facts.host_hooks, "hook")));
  ChecklistRow row = new_checklist_row(
      "alarms", "Operator alarms", RowState::unset,
      "None: the install's alarms, and every tenant's that blocks its merge queue or a release (a failed release, a "
      "check no backend can run, judging paused), reach nobody until someone reads them");
  row.how = "Set the host's hooks, a webhook or a notify plugin that picks `*`: `halvorix call set_host_hooks`";
  mark_row_choice(row, "alarms", "A failed release or a stuck merge queue waits until someone happens to look",
                  facts.choices);
  return row;
}

}  // namespace detail_install_checklist

// Reads leniently, so one odd entry cannot spoil the checklist: anything but a list gives no
// facts, entries that are not objects are skipped, and fields of the wrong type count as absent.
std::vector<InstallBackendFact> install_backend_facts(const nlohmann::json& backends) {
  namespace d = detail_install_checklist;
  std::vector<InstallBackendFact> out;
  if (!backends.is_array()) return out;
  for (const nlohmann::json& b : backends) {
    if (!b.is_object()) continue;
    InstallBackendFact f;
    f.name = d::text_of(b, "name").value_or("");
    f.label = d::text_of(b, "label");
    // Only an explicit false turns a backend off; a missing or odd `enabled` counts as on.
    f.turned_off = b.contains("enabled") && b["enabled"].is_boolean() && !b["enabled"].get<bool>();
    // An absent key field compares unequal to "missing", so silence about the key is not reported
    // as a missing key.
    f.key_missing = d::text_of(b, "key") == std::optional<std::string>("missing");
    if (b.contains("breaker") && b["breaker"].is_object()) {
      const nlohmann::json& br = b["breaker"];
      f.breaker_open = br.contains("open") && br["open"].is_boolean() && br["open"].get<bool>();
      f.breaker_since = d::count_of(br, "since");
      f.breaker_why = d::text_of(br, "why");
    }
    if (b.contains("status") && b["status"].is_object()) {
      f.status = d::text_of(b["status"], "state");
      f.said = d::text_of(b["status"], "said");
      // An empty text is dropped so that backend_row does not print empty brackets.
      if (f.said && f.said->empty()) f.said.reset();
    }
    out.push_back(std::move(f));
  }
  return out;
}

// The order of the calls is the order of the rows in the answer. Backends and cloud links add one
// row each, in the order the facts hold them; the other subjects add one row whatever their state.
std::vector<ChecklistRow> install_checklist_rows(const InstallChecklistFacts& facts) {
  namespace d = detail_install_checklist;
  std::vector<ChecklistRow> rows;
  rows.push_back(d::ui_row(facts));
  rows.push_back(d::tenants_row(facts));
  // Without this row an empty list would leave the checklist silent about compute, since the loop
  // below would add nothing.
  if (facts.backends.empty()) {
    ChecklistRow row = new_checklist_row("backends", "Compute", RowState::unset,
                                         "No backend: no check can run on Halvorix compute");
    row.how = "Add one on Backends (/operator/backends)";
    rows.push_back(std::move(row));
  }
  for (const InstallBackendFact& b : facts.backends) rows.push_back(d::backend_row(facts, b));
  for (const auto& [tenant, linked] : facts.cloud_links) rows.push_back(d::cloud_row(facts, tenant, linked));
  rows.push_back(d::backups_row(facts));
  rows.push_back(d::updates_row(facts));
  rows.push_back(d::alarms_row(facts));
  return rows;
}

}  // namespace halvorix::daemon
