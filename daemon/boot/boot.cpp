#include "daemon/boot/boot.hpp"

#include "base/utf8.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>

#include "bound/checked_lock.hpp"
#include "daemon/backup/backup.hpp"
#include "daemon/boot/boot_round.hpp"
#include "daemon/boot/forge_lookup.hpp"
#include "daemon/hooks/hook_delivery.hpp"
#include "daemon/web/page_seam.hpp"
#include "daemon/web/reach_check.hpp"
#include "daemon/boot/compute_switch.hpp"
#include "daemon/boot/daemon_lock.hpp"
#include "bound/guarded.hpp"
#include "daemon/relocate/repo_move.hpp"
#include "daemon/boot/daemon_stop.hpp"
#include "daemon/boot/hang_dump.hpp"
#include "daemon/boot/health_listener.hpp"
#include "daemon/boot/host_alarms.hpp"
#include "daemon/boot/hub_start.hpp"
#include "daemon/boot/install_record.hpp"
#include "daemon/boot/leftover_jobs.hpp"
#include "daemon/boot/run_file.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/boot/watchdog.hpp"
#include "daemon/cloud/cloud_link.hpp"
#include "daemon/cloud/hub_link.hpp"
#include "daemon/pull/host_connect.hpp"
#include "daemon/brain/brain_driver.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/judging/check_runs.hpp"
#include "daemon/service/landed/landed_thread.hpp"
#include "daemon/tasks/task_jobs.hpp"
#include "daemon/registry.hpp"
#include "daemon/release/update_channel.hpp"
#include "daemon/tokens.hpp"
#include "daemon/service/small_ops.hpp"
#include "daemon/web/listener.hpp"
#include "daemon/web/router.hpp"
#include "daemon/web/ui_address.hpp"
#include "daemon/web/ui_tls.hpp"
#include "daemon/webhook/registration.hpp"
#include "exec/backends_state.hpp"
#include "exec/remote/brindlow_account.hpp"
#include "exec/scope_seams.hpp"
#include "forge/web_sign_in.hpp"
#include "hub/hub.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {

namespace detail_boot {

// The allocator's arenas the daemon's threads share: one. The threads'
// own caches serve their small blocks without the arena's lock, and each
// further arena kept the holes that a pass's many threads left in it
// resident beside the others'.
constexpr int kDaemonMallocArenas = 1;

void say(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace detail_boot

void say_unreadable_tokens(const std::vector<UnreadableTokens>& unreadable, std::set<std::string>& said) {
  std::set<std::string> now;
  for (const auto& gap : unreadable) {
    std::string line = fmt::format("halvorix: {}: {}; nobody gets in with its tokens until it reads again",
                                   gap.tenant ? *gap.tenant : std::string("the host"), gap.error.to_string());
    if (!said.contains(line)) detail_boot::say(line);
    now.insert(std::move(line));
  }
  said = std::move(now);
}

std::shared_ptr<hub::Hub> hub_with_sign_in(std::shared_ptr<seam::Store> store) {
  std::shared_ptr<hub::Hub> hub = hub::open_hub(std::move(store));
  for (auto& [name, provider] : forge::oauth_settings_from_env(forge::direct_transport()))
    hub::register_signin_provider(*hub, name, std::move(provider));
  return hub;
}

Result<Listening> serve_on(const Home& home, ListenSocket socket, std::string bind,
                           const std::vector<std::string>& tenants,
                           const std::shared_ptr<const ListenerContext>& context) {
  HX_ASSIGN(std::string local, socket.local_address());
  HX_ASSIGN(std::vector<UnreadableTokens> unreadable, publish_run_file(home, local, tenants));
  std::string reach = local_reach_addr(local);
  HX_ASSIGN(ListenerHandle listener, start_listener(context, std::move(socket)));
  return Listening{std::move(listener), std::move(bind), std::move(reach), std::move(unreadable)};
}

Status follow_ui_address(const Home& home, Listening& listening, std::string& last_failed, const std::string& wanted,
                         const std::vector<std::string>& tenants,
                         const std::shared_ptr<const ListenerContext>& context) {
  if (wanted == listening.bind || wanted == last_failed) return ok();
  const std::string old_bind = listening.bind;
  // The old socket is released before the new bind.
  stop_listener(listening.listener);
  std::string now_bind = wanted;
  auto socket = bind_ui_listener(wanted);
  if (!socket) {
    detail_boot::say(fmt::format("halvorix: the UI stays on {}: {}", old_bind, socket.error().to_string()));
    last_failed = wanted;
    now_bind = old_bind;
    socket = bind_ui_listener(old_bind);
    if (!socket) return fail(std::move(socket.error()));
  }
  HX_ASSIGN(listening, serve_on(home, std::move(*socket), now_bind, tenants, context));
  if (now_bind != old_bind)
    detail_boot::say(fmt::format("halvorix: the UI moved to {} ({})", now_bind,
                                 context->ui ? current_ui_url(*context->ui) : "http://" + listening.reach));
  return ok();
}

void tell_ui_base(const LiveTenants& live, const std::string& url) {
  for (const auto& [name, tenant] : live.live_tenant_list())
    if (tenant.service) set_ui_base(*tenant.service, url);
}

namespace detail_boot {

constexpr NotInBuild kNotInBuild[] = {
    {"check runs carried across an update on joined hosts and rented runners (such a run an earlier daemon "
     "left is given up and judged again)",
     {}},
    {"the notify step after a landing (it fails saying so)", {}},
};

}  // namespace detail_boot

std::span<const NotInBuild> not_in_build() { return detail_boot::kNotInBuild; }

std::string not_started_line() {
  std::vector<std::string_view> missing;
  for (const NotInBuild& part : not_in_build()) missing.push_back(part.words);
  if (!host_alarms_delivered()) missing.emplace_back("host alarms to the host's hooks");
  return fmt::format("halvorix: not in this build yet, so not started: {}", fmt::join(missing, ", "));
}

Result<Roles> parse_roles(std::string_view text) {
  Roles roles;
  if (base::trim_unicode_space(text).empty()) return Roles{true, true, false};
  std::string_view rest = text;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view item = base::trim_unicode_space(rest.substr(0, comma));
    if (item == "engine") roles.engine = true;
    else if (item == "web") roles.web = true;
    else if (item == "hub") roles.hub = true;
    else return fail("`{}` is not a role (engine, web, hub)", item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!roles.web) return fail("a process serves nothing without the web role");
  return roles;
}

Result<Roles> roles_from_env() {
  const char* text = std::getenv("HALVORIX_ROLES");
  // Unset, or not valid text: empty.
  if (!text || !base::utf8_valid(text)) return parse_roles("");
  return parse_roles(text);
}

std::optional<std::string> site_base_path(bool hub, bool has_domain, bool preview) {
  if (hub && has_domain) return std::string();
  if (preview) return std::string("/site");
  return std::nullopt;
}

Result<std::vector<std::string>> token_notice_lines(const Home& home) {
  std::vector<std::string> lines;
  HX_ASSIGN(std::vector<std::string> host, settle_token_kinds(TokenPlace::host(home.store)));
  for (const std::string& notice : host) lines.push_back(fmt::format("access host: {}", notice));
  HX_ASSIGN(std::vector<std::string> tenants, list_tenants(home));
  for (const auto& name : tenants) {
    HX_ASSIGN(seam::TenantId id, seam::parse_tenant_id(name));
    HX_ASSIGN(std::vector<std::string> notices, settle_token_kinds(TokenPlace::of(seam::TenantStore{id, home.store})));
    for (const std::string& notice : notices) lines.push_back(fmt::format("access {}: {}", name, notice));
  }
  return lines;
}

Result<LiveTenant> build_tenant_service(const Home& home, std::string_view tenant) {
  HX_ASSIGN(seam::TenantId id, seam::parse_tenant_id(tenant));
  ServiceHandle service =
      start_tenant_service(id, home.path, home.store, tenant_forge_builder(home.path, id, home.secrets));
  if (!service) return fail("tenant {}: its service did not start", tenant);
  install_boot_handle(*service, home.secrets);
  install_check_run_judge(service);
  return LiveTenant{std::move(service), home.secrets};
}

Result<size_t> boot_daemon(const Home& home, LiveTenants& live, LoopServices& loops,
                           const std::optional<std::string>& domain, const std::string& ui_url) {
  HX_ASSIGN(std::vector<std::string> tenants, list_tenants(home));
  // The two tenants of a repo move that stopped part-way stay stopped until
  // an attempt applies it or refuses it.
  const std::vector<std::string> held = cut_off_move_tenants(home.path);
  size_t started = 0;
  for (const auto& name : tenants) {
    if (live.contains(name)) continue;
    if (std::find(held.begin(), held.end(), name) != held.end()) {
      static bound::Guarded<std::set<std::string>> said{bound::leaf_lock_level};
      if (said.lock()->insert(name).second)
        detail_boot::say(fmt::format("halvorix: tenant `{}` waits for its repo move to finish (repo-move.last.json)",
                                     name));
      continue;
    }
    HX_ASSIGN(LiveTenant tenant, build_tenant_service(home, name));
    if (domain) set_service_public_url(*tenant.service, fmt::format("https://{}.{}", name, *domain));
    set_ui_base(*tenant.service, ui_url);
    // The side threads first, so the loop's first pass finds them running.
    HX_TRY(start_landed_thread(tenant.service, tenant.secrets));
    HX_TRY(start_webhooks_thread(tenant.service, tenant.secrets));
    HX_TRY(start_cloud_link(CloudLinkContext{name, tenant}));
    HX_TRY(start_tenant_loop(tenant.service));
    loops.services.lock()->push_back(tenant.service);
    live.insert(name, std::move(tenant));
    ++started;
  }
  return started;
}

Status serve_daemon(const Home& home, const DaemonOptions& options) {
  namespace d = detail_boot;
  // The allocator gives each thread that allocates an arena of its own, up
  // to eight a core, and an arena keeps what its threads freed: a tenant's
  // pass starts a thread for every repo, so a hundred repos kept a hundred
  // arenas resident. One arena serves the daemon's threads.
  ::mallopt(M_ARENA_MAX, d::kDaemonMallocArenas);
  HX_TRY(take_daemon_lock(home.path));
  // A staged repo move, once, before any tenant starts and before the jobs
  // it hands over are looked for.
  apply_staged_repo_move(home);
  // A stop (the service manager's, the supervisor's, Ctrl-C) ends the
  // checks this daemon runs before it exits.
  HX_TRY(stop_daemon_on_signal(home.path));
  // Checks on this machine get their resource scopes, processor grants and
  // meters from this machine's load.
  exec::set_runner_seams(exec::scoped_runner_seams());
  // The bundle cache and the runner service's account records live there,
  // across restarts.
  exec::set_backends_state_dir(home.path / "backends-state");
  // Job processes carry the home's owner tag; what an earlier daemon of this
  // home left running is taken before any job of this one starts.
  std::set<std::string> served;
  if (auto tenants = list_tenants(home)) served.insert(tenants->begin(), tenants->end());
  if (auto took = take_leftover_jobs_here(home.path, served)) {
    for (const auto& line : *took) d::say(line);
  } else {
    d::say(fmt::format("halvorix: leftover jobs not looked for: {}", took.error().to_string()));
  }

  // A token store that does not read gives no notice line: the start goes
  // on, and nobody gets in with that store's tokens meanwhile.
  if (auto notices = token_notice_lines(home))
    for (const auto& line : *notices) d::say(line);
  // A compute switch that does not read is said now, not first when a
  // tenant's work asks for the install's compute.
  (void)read_compute_json(home.path);

  // The brain, before any tenant starts: the backend chooser and the
  // tenants' passes ask it.
  new_brain_driver(home.store);
  // The UI's certificate and socket before any tenant starts: a tenant's
  // statuses link to the UI's address from its first pass on.
  HX_ASSIGN(std::shared_ptr<UiTlsState> ui, start_ui_tls(home.path, options.bind));
  std::string bind = ui_bind_address(home.path, options.bind);
  HX_ASSIGN(ListenSocket socket, bind_ui_listener(bind));
  HX_ASSIGN(std::string bound, socket.local_address());
  note_bound_address(*ui, bound);

  auto live = std::make_shared<LiveTenants>();
  auto loops = std::make_shared<LoopServices>();
  HX_TRY(boot_daemon(home, *live, *loops, options.domain, current_ui_url(*ui)));
  // The task runs an earlier daemon left, before the tasks thread starts.
  adopt_task_runs_at_start(home, live);
  // The update channel: a repo's releases are read with its tenant's forge
  // client.
  HX_TRY(start_channel_thread(home.path, [live](const Channel& c) -> Result<std::unique_ptr<ReleaseSource>> {
    HX_ASSIGN(ForgeConnection connection, forge_client_for(*live, c.tenant, c.repo));
    return forge_release_source(std::move(connection.forge), c.repo);
  }));

  HX_ASSIGN(std::optional<std::string> setup_code, issue_setup_code(home.path, home.store));

  HX_ASSIGN(Roles roles, roles_from_env());
  if (auto base = site_base_path(roles.hub, options.domain.has_value(), std::getenv("HALVORIX_SITE_PREVIEW") != nullptr))
    if (auto pages = installed_web_pages()) pages->set_site_origin(*base);

  HX_TRY(start_watchdog_thread(home.path, loops));
  // The supervisor's hang evidence asks this thread what the others hold.
  HX_TRY(start_stacks_thread(home.path));
  HX_TRY(start_backup_thread(home));

  // The UI's TLS server on the socket bound above.
  auto listener_context = std::make_shared<ListenerContext>();
  listener_context->domain = options.domain;
  listener_context->home = home.path;
  listener_context->live = live;
  listener_context->ui = ui;
  set_install_version_text(options.version);
  install_joined_hosts_reader();
  hooks::install_host_hooks_delivery();
  listener_context->hosts = make_host_service(home.path);
  auto web = std::make_shared<WebState>();
  web->pages_domain = options.domain;
  web->home = home.path;
  web->host = std::make_shared<const Home>(home);
  web->tenants = live;
  web->tls = ui;
  web->hub = roles.hub;
  if (roles.hub) {
    web->hub_state = hub_with_sign_in(home.store);
    listener_context->hub_link = make_hub_link_service(web->hub_state);
  }
  web->version = options.version;
  listener_context->router = std::make_shared<WebRouter>(std::move(web));
  listener_context->version = options.version;
  std::shared_ptr<const ListenerContext> context = listener_context;
  HX_ASSIGN(Listening listening, serve_on(home, std::move(socket), bind, live->live_tenant_names(), context));
  std::set<std::string> said_unreadable;
  say_unreadable_tokens(listening.unreadable_tokens, said_unreadable);

  d::say(fmt::format("halvorix {} serving {} tenant(s) on {}; UI {}", options.version, live->live_tenant_count(),
                     listening.listener.local_address, current_ui_url(*ui)));
  // What `halvorix init` shows a developer, for them to compare.
  if (auto fingerprint = current_ca_fingerprint(*ui))
    d::say(fmt::format("halvorix: the UI's certificate is from this install's own CA, SHA-256 fingerprint {} (also "
                       "in /healthz `ui.ca_fingerprint` and `halvorix call ui_status`)",
                       *fingerprint));
  if (setup_code)
    d::say(fmt::format("halvorix: this install is not claimed; its setup code is {} (claim it at the UI's /setup, or "
                       "on this machine with `halvorix setup --here`)",
                       *setup_code));
  d::say(not_started_line());
  tell_ui_base(*live, current_ui_url(*ui));

  // The main loop: this thread, for ever.
  std::string last_failed;
  DeliveredAlarms delivered;
  // The tenants the run file holds tokens for. A round that started one
  // tenant and then failed on the next still writes the run file for the
  // one that went live.
  std::vector<std::string> in_run_file = live->live_tenant_names();
  // A round every 5 s; a wake (a tenant added) starts the tenants at once
  // without counting as a round.
  uint64_t wakes = boot_round_wakes();
  auto next_round = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (uint32_t round = 0;; ) {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_round) wakes = wait_boot_round(wakes, next_round - now);
    retry_cut_off_move(home);
    auto added = boot_daemon(home, *live, *loops, options.domain, current_ui_url(*ui));
    if (!added) d::say(fmt::format("halvorix: adding a tenant: {}", added.error().to_string()));
    if (added && *added > 0) tell_ui_base(*live, current_ui_url(*ui));
    const bool whole_round = std::chrono::steady_clock::now() >= next_round;
    if (whole_round) {
      round += 1;
      next_round = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    }
    // A token file that did not read gets its tokens once it reads again.
    const bool mended = round % 6 == 0 && std::any_of(listening.unreadable_tokens.begin(),
                                                      listening.unreadable_tokens.end(), [&](const auto& gap) {
                                                        return token_file_reads_again(home, gap);
                                                      });
    if (std::vector<std::string> names = live->live_tenant_names(); names != in_run_file || mended) {
      if (auto written = write_run_file(home, listening.reach, names); !written) {
        d::say(fmt::format("halvorix: new tenant's token not written: {}", written.error().to_string()));
      } else {
        in_run_file = std::move(names);
        listening.unreadable_tokens = std::move(*written);
        say_unreadable_tokens(listening.unreadable_tokens, said_unreadable);
      }
    }
    if (!whole_round || round % 6 != 0) continue;

    renew_ui_tls(*ui);
    // The self-check probes the UI as its users reach it, every 30 s; three
    // failures in a row make the alarm.
    start_reach_thread(home.path, current_ui_url(*ui), 3, 30);
    deliver_host_alarms(home, *live, delivered);
    tell_ui_base(*live, current_ui_url(*ui));

    HX_TRY(follow_ui_address(home, listening, last_failed, ui_bind_address(home.path, options.bind),
                             live->live_tenant_names(), context));
    say_unreadable_tokens(listening.unreadable_tokens, said_unreadable);
  }
}

// ---- the wake of the main loop ----------------------------------------------
namespace detail_boot_round {

struct RoundWake {
  bound::CheckedMutex lock{bound::leaf_lock_level};
  bound::CheckedCondVar rung;
  uint64_t wakes = 0;
};

RoundWake& round_wake() {
  static RoundWake wake;
  return wake;
}

}  // namespace detail_boot_round

void wake_boot_round() {
  auto& w = detail_boot_round::round_wake();
  {
    auto guard = w.lock.lock();
    ++w.wakes;
  }
  w.rung.notify_all();
}

uint64_t boot_round_wakes() {
  auto& w = detail_boot_round::round_wake();
  auto guard = w.lock.lock();
  return w.wakes;
}

uint64_t wait_boot_round(uint64_t seen, std::chrono::nanoseconds limit) {
  auto& w = detail_boot_round::round_wake();
  auto guard = w.lock.lock();
  (void)w.rung.wait_timeout_while(guard, limit, [&] { return w.wakes == seen; });
  return w.wakes;
}

}  // namespace halvorix::daemon
