// The ops of the setup checklists: a tenant's (`setup_checklist`, and
// `setup_choose` to decline one of its items) and the install's
// (`host_setup_checklist`, `host_setup_choose`). Each gathers the live facts
// its rows are made from; the rows themselves are daemon/checklist/. Beside
// them `standing`: the checks red on a target branch itself, whatever a
// change does, read from the booked verdicts.

#include <algorithm>
#include "daemon/api/check_rows.hpp"
#include <map>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/build_version.hpp"
#include "core/clock.hpp"
#include "daemon/api/host_arms.hpp"
#include "daemon/api/api_helpers.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/backend_setup.hpp"
#include "daemon/boot/compute_switch.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/setup_choices.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/checklist/install_checklist.hpp"
#include "daemon/checklist/tenant_checklist.hpp"
#include "daemon/hooks/hooks_file.hpp"
#include "daemon/hooks/outbox.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/release/release_keys.hpp"
#include "daemon/release/update_channel.hpp"
#include "daemon/service/service.hpp"
#include "daemon/supervise/update_mode.hpp"
#include "daemon/tenant_backends.hpp"
#include "daemon/tokens.hpp"
#include "daemon/web/ui_address.hpp"
#include "daemon/web/ui_setup.hpp"
#include "daemon/webhook/registration.hpp"
#include "daemon/webhook/webhook_settings.hpp"
#include "daemon/webhook/webhook_state.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {

namespace detail_checklist_ops {

// In seconds; it bounds the age of the given-up deliveries shown and converts the `days` argument
// of `standing`.
constexpr uint64_t kDay = 86400;

// The host of an https address: "https://a.b/c" -> "a.b".
std::string host_of(std::string_view url) {
  if (auto at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
  return std::string(url.substr(0, url.find('/')));
}

// `declined` is true unless it is the JSON boolean false.
bool declined_arg(const nlohmann::json& args) {
  // A call that leaves the argument out therefore declines, and so does one that sends the string
  // "false".
  const nlohmann::json* v = arg_value(args, "declined");
  return !(v && v->is_boolean() && !v->get<bool>());
}

// Where a given-up delivery was going, as it may be shown.
std::string delivery_target(const hooks::Hooks& parsed, const std::string& hook) {
  auto h = parsed.hooks.find(hook);
  // The hook may be gone from the file, or the file may not have parsed, while its delivery is
  // still listed; the hook's name is shown then.
  if (h == parsed.hooks.end()) return hook;
  if (const auto* w = std::get_if<hooks::WebhookSink>(&h->second.sink)) return hooks::masked_url(w->url);
  // `std::get` throws if the sink is of another type, so a new kind of sink needs its own branch
  // before this line.
  return std::get<hooks::PluginSink>(h->second.sink).path;
}

// Reads each fact in turn, and a failed read ends the whole answer with its error. The hooks file
// is the exception: text that does not parse counts as no hooks.
Result<TenantChecklistFacts> tenant_facts(const OpCall& call, uint64_t now) {
  TenantService& service = *call.ctx.service;
  TenantChecklistFacts facts;
  facts.service = std::string(kHostedDomain);
  if (!call.ctx.secrets) return fail("the tenant's secrets are not open in this process");
  HX_ASSIGN(std::vector<store::SecretInfo> secrets, call.ctx.secrets->list_secrets(call.store.tenant));
  // Looks for the name alone, so the fact says that a token is stored, not that the forge accepts
  // it.
  facts.forge_token = std::ranges::any_of(secrets, [](const store::SecretInfo& s) {
    return s.name == "HALVORIX_FORGE_TOKEN";
  });
  HX_ASSIGN(std::vector<Repo> repos, load_repos(call.store));
  for (const Repo& r : repos) facts.repos.push_back({r.repo, r.budget.carries()});
  const nlohmann::ordered_json status = webhook_status_view(webhook_state_of(service), now);
  // The view is ordered JSON, so each entry is converted to the plain type before it becomes a
  // fact.
  for (const auto& [repo, entry] : status.items())
    facts.repo_status.emplace(repo, repo_status_fact(nlohmann::json(entry)));
  HX_ASSIGN(auto own, load_tenant_backends(call.store));
  facts.own_backends_on = own_backends_count(own);
  facts.compute_on = compute_on_for_tenant(service.home, service.tenant);
  HX_ASSIGN(std::optional<std::string> link, read_cloud_link(call.store));
  // Only whether there is a link goes into the facts, not the link itself.
  facts.cloud_linked = link.has_value();
  HX_ASSIGN(facts.relay_on, read_relay_enabled(call.store));
  HX_ASSIGN(facts.public_url, read_public_url(call.store));
  HX_ASSIGN(std::string hooks_text, hooks::read_hooks_yaml(call.store));
  // Falls back to an empty set, which makes the hook count 0 and lets `delivery_target` show bare
  // hook names.
  const hooks::Hooks parsed = hooks::parse_hooks_file(hooks_text).value_or(hooks::Hooks{});
  facts.hooks = parsed.hooks.size();
  HX_ASSIGN(std::vector<hooks::Delivery> dead, hooks::read_dead_deliveries(call.store));
  // In the order they were given up; one without its time is not shown.
  for (const hooks::Delivery& d : dead) {
    // Keeps the last 24 hours: a delivery given up 86399 seconds ago is shown, one from 86400
    // seconds ago is not. The `now >=` test comes first because a time ahead of the clock would
    // wrap the subtraction; such a delivery is kept.
    if (!d.dead_at || (now >= *d.dead_at && now - *d.dead_at >= kDay)) continue;
    // Error text can quote an address too, so it is masked like the target.
    facts.given_up.push_back({delivery_target(parsed, d.hook), hooks::mask_urls_in_text(d.error)});
  }
  HX_ASSIGN(facts.choices, read_tenant_setup_choices(call.store));
  return facts;
}

Result<nlohmann::json> setup_checklist(const OpCall& call) {
  HX_ASSIGN(TenantChecklistFacts facts, tenant_facts(call, core::now_unix_secs()));
  return checklist_answer(tenant_checklist_rows(facts));
}

nlohmann::json choices_answer(const SetupChoices& choices) {
  // Starts as an object so that no choices answers {} and not null. A choice's `note` key is left
  // out when the note is empty.
  nlohmann::json map = nlohmann::json::object();
  for (const auto& [item, c] : choices) {
    nlohmann::json one = {{"by", c.by}, {"at", c.at}};
    if (!c.note.empty()) one["note"] = c.note;
    map[item] = std::move(one);
  }
  return nlohmann::json{{"choices", std::move(map)}};
}

// Records the choice and answers with the tenant's choices. For "webhooks" the relay switch is
// written first, so if that write fails nothing is recorded. With `declined` false the same path
// turns the relay on.
Result<nlohmann::json> setup_choose(const OpCall& call) {
  HX_ASSIGN(std::string item, arg_required_str(call.args, "item"));
  const bool declined = declined_arg(call.args);
  const std::string note = arg_str(call.args, "note").value_or("");
  // Declining webhooks means no delivery through the relay either.
  if (item == "webhooks") HX_TRY(write_relay_enabled(call.store, !declined));
  auto recorded =
      record_tenant_setup_choice(call.store, item, declined, call.caller.who, core::now_unix_secs(), note);
  // A failure to record is reported as an invalid op, whereas a failed relay write goes back with
  // its own error.
  if (!recorded) return fail(op_invalid(recorded.error().to_string()));
  return choices_answer(*recorded);
}

// ---- standing reds ---------------------------------------------------------

// The checks red on the target itself, whatever a change does: of the
// verdicts onto `base` since `start`, the newest of each branch; each check
// those show standing, and the rows their work items name as failing on the
// target too.
std::map<std::string, StandingSeen> standing_reds(const std::vector<core::MoveVerdict>& verdicts,
                                                   std::string_view base, uint64_t start) {
  // Holds pointers into `verdicts`, so nothing is copied, but the vector must stay unchanged while
  // this map is in use.
  std::map<std::string, const core::MoveVerdict*> newest;
  for (const core::MoveVerdict& v : verdicts) {
    if (v.to != base || v.at < start) continue;
    auto [it, fresh] = newest.try_emplace(v.from, &v);
    // Strictly later wins, so of two verdicts at the same time the one listed first stays. Times
    // 100, 250 and 250 leave the first 250.
    if (!fresh && v.at > it->second->at) it->second = &v;
  }
  std::map<std::string, StandingSeen> out;
  // Makes the check's entry on first use. Both passes below go through it, and since `seen_on` is
  // a set, a branch noted by both appears once.
  auto note = [&](const std::string& check, const core::MoveVerdict& v) -> StandingSeen& {
    StandingSeen& e = out[check];
    e.seen_on.insert(v.from);
    e.last_seen = std::max(e.last_seen, v.at);
    return e;
  };
  // Just the newest verdict of each branch is read, so a check that stood in an earlier one but no
  // longer does drops out.
  for (const auto& [from, v] : newest)
    for (const auto& [check, word] : v->checks)
      if (word == "standing") note(check, *v);
  // A work item with standing rows lists its check even if the verdict's word for that check is
  // not "standing".
  for (const auto& [from, v] : newest)
    for (const core::WorkItem& item : v->items)
      if (!item.standing.empty()) {
        StandingSeen& e = note(item.check, *v);
        e.rows.insert(item.standing.begin(), item.standing.end());
      }
  return out;
}

// About a quarter of an hour: 0.01 of 86400 seconds is 864.
constexpr double kStandingMinDays = 0.01;
constexpr double kStandingMaxDays = 90;

// The base is the one given, else the repo's first target, else the call is invalid. A given base
// is compared with the verdicts as it stands, so a name that no verdict was booked onto gives an
// empty list.
Result<nlohmann::json> standing_op(const OpCall& call) {
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  std::string base;
  if (auto given = arg_str(call.args, "base")) base = *given;
  else if (!repo.targets.empty()) base = repo.targets.front();
  else return fail(op_invalid("the repo has no target"));
  HX_ASSIGN(std::optional<double> days_arg, arg_number(call.args, "days"));
  // Without the argument the window is one day. A value of 0 becomes 0.01 and 400 becomes 90.
  const double days = std::clamp(days_arg.value_or(1.0), kStandingMinDays, kStandingMaxDays);
  const uint64_t now = core::now_unix_secs();
  const auto back = static_cast<uint64_t>(days * double(kDay));
  // A window longer than the clock's own value starts at 0 instead of wrapping.
  const uint64_t start = now > back ? now - back : 0;
  HX_ASSIGN(std::vector<core::MoveVerdict> verdicts, list_repo_verdicts(call.store, repo.repo));
  return nlohmann::json{{"repo", repo.repo}, {"base", base}, {"checks", standing_rows(standing_reds(verdicts, base, start))}};
}

constexpr OpArm kArms[] = {
    {"setup_checklist", setup_checklist}, {"setup_choose", setup_choose}, {"standing", standing_op}};

// ---- the install's ----------------------------------------------------------

BackupFact backup_fact(const std::filesystem::path& home) {
  // Failed reads are not reported as errors; they leave the fields at their defaults, so the
  // checklist still gets its other rows.
  BackupFact fact;
  auto config = read_backup_config(home);
  if (config && *config && !(*config)->url.empty()) {
    fact.destination = (*config)->url;
    fact.every = (*config)->every;
  }
  // `last` is set only once a state object exists, which keeps "no backup recorded" apart from
  // "the last one failed".
  if (std::optional<nlohmann::json> state = read_backup_state(home); state && state->is_object()) {
    BackupSnapshot last;
    // Each key is tested with `contains` first, because `[]` on a non-const object would insert a
    // null. A value of the wrong type is passed over and the default stays.
    if (state->contains("at") && (*state)["at"].is_number_unsigned()) last.at = (*state)["at"].get<uint64_t>();
    // Anything but a literal true, a missing key included, counts as not ok.
    last.ok = state->contains("ok") && (*state)["ok"] == true;
    if (state->contains("error") && (*state)["error"].is_string()) last.error = (*state)["error"].get<std::string>();
    fact.last = last;
  }
  return fact;
}

// An empty optional means that no channel is followed or that its setting could not be read. Both
// returns give a value, so this function itself never yields an error.
Result<std::optional<ChannelFact>> channel_fact(const std::filesystem::path& home, const std::string& running,
                                                uint64_t now) {
  auto channel = read_update_channel(home);
  if (!channel || !*channel) return std::optional<ChannelFact>();
  ChannelFact fact;
  // The url takes precedence; the repo is used when none is set.
  fact.followed = (*channel)->url ? *(*channel)->url : (*channel)->repo;
  const ChannelState seen = read_channel_state(home);
  fact.error = seen.error;
  fact.looked_at = seen.looked_at;
  // Keeps the first refused release in the alarms' order and ignores alarms of other names.
  for (const Alarm& alarm : channel_alarms(home, now))
    if (alarm.name == "release.refused" && !fact.problem)
      fact.problem = fmt::format("Release {} was refused: {}", alarm.subject, alarm.detail);
  if (auto held = newest_held_release(home, release_key_lines(), running)) fact.waiting = "v" + held->version;
  return std::optional<ChannelFact>(std::move(fact));
}

Result<nlohmann::json> host_setup_checklist(const HostCall& call) {
  const Home& home = call.ctx.home;
  InstallChecklistFacts facts;
  facts.now = call.now;
  facts.service = std::string(kHostedDomain);
  facts.downloads_url = std::string(kDefaultDownloadSite);
  facts.downloads_host = host_of(kDefaultDownloadSite);
  // Left unset when there is no UI setup to read.
  if (std::optional<Ui> ui = read_ui_setup(home.path)) facts.ui_url = ui_url(*ui);
  HX_ASSIGN(facts.tenants, list_tenants(home));
  HX_ASSIGN(nlohmann::json backends, backend_list(home));
  // An answer without a `backends` key is passed on as null, so `install_backend_facts` has to
  // take null as well as a list.
  facts.backends = install_backend_facts(backends.is_object() && backends.contains("backends") ? backends["backends"]
                                                                                                : nlohmann::json());
  // The link is looked up in each tenant's own store. One tenant that cannot be read ends the
  // whole checklist with that error.
  for (const std::string& tenant : facts.tenants) {
    HX_ASSIGN(seam::TenantId id, read_tenant(*home.store, tenant));
    HX_ASSIGN(std::optional<std::string> link, read_cloud_link(seam::TenantStore{id, home.store}));
    facts.cloud_links.emplace_back(tenant, link.has_value());
  }
  facts.backups = backup_fact(home.path);
  const std::string running(base::build_version());
  facts.version = "v" + running;
  const UpdateMode mode = read_update_mode(home.path);
  facts.update_mode = std::string(update_mode_name(mode.mode));
  // Set only when updates are off and the setting names who did it; an off mode without a name
  // still shows through `update_mode`.
  if (mode.mode == UpdateModeWord::off && !mode.by.empty()) facts.updates_off_by = Choice{mode.by, mode.at, ""};
  HX_ASSIGN(facts.channel, channel_fact(home.path, running, call.now));
  // Host hooks that do not parse leave the count at its default instead of failing the checklist.
  if (auto host_hooks = hooks::parse_hooks_file(hooks::read_host_hooks_text(home.path)))
    facts.host_hooks = host_hooks->hooks.size();
  HX_ASSIGN(facts.choices, host_setup_choices(home.path));
  return checklist_answer(install_checklist_rows(facts));
}

// The install's counterpart of `setup_choose`. For "updates" the mode is changed before the choice
// is recorded: declining sets it to off, and `declined` false sets it to automatic. If changing
// the mode fails, the choice is not recorded.
Result<nlohmann::json> host_setup_choose(const HostCall& call) {
  HX_ASSIGN(std::string item, arg_required_str(call.args, "item"));
  const bool declined = declined_arg(call.args);
  const std::string note = arg_str(call.args, "note").value_or("");
  if (item == "updates")
    HX_TRY(set_update_mode(call.ctx.home.path, release_key_lines(), std::string(base::build_version()),
                           declined ? UpdateModeWord::off : UpdateModeWord::automatic, call.caller.who));
  auto recorded = record_host_setup_choice(call.ctx.home.path, item, declined, call.caller.who, call.now, note);
  if (!recorded) return fail(op_invalid(recorded.error().to_string()));
  return choices_answer(*recorded);
}

constexpr HostArmRow kHostArms[] = {{"host_setup_checklist", host_setup_checklist},
                                    {"host_setup_choose", host_setup_choose}};

}  // namespace detail_checklist_ops

// Both spans point at constexpr arrays with static storage, so they stay valid for the life of the
// program. A new op needs a row in one of those tables to be handed out here.
std::span<const OpArm> checklist_op_arms() { return detail_checklist_ops::kArms; }
std::span<const HostArmRow> checklist_host_arms() { return detail_checklist_ops::kHostArms; }

}  // namespace halvorix::daemon
