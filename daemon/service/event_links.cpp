/*
 * Connects the event modules to the rest of the service through one table of hooks. Linking
 * attaches the event state, fills the table with small lambdas that forward to the pass, the
 * forge, the webhooks, the feed and the work items, and then hands the whole table over. Most
 * lambdas capture nothing and act on the service passed at call time, so the table itself holds no
 * handle to a tenant. Starting the threads is a separate call.
 */
#include "daemon/service/event_links.hpp"

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "daemon/service/moves/wanted.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/events/event_facts.hpp"
#include "daemon/events/events.hpp"
#include "daemon/hooks/hook_delivery.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/pass/repo_pass.hpp"
#include "daemon/service/small_ops.hpp"
#include "daemon/service/work/claim_checks.hpp"
#include "daemon/service/work/feed_ownership.hpp"
#include "daemon/service/work/feed_step.hpp"
#include "daemon/service/work/issues_thread.hpp"
#include "daemon/service/work/raise.hpp"
#include "daemon/service/work/work_state.hpp"
#include "daemon/webhook/open_list_link.hpp"
#include "exec/decision_watch.hpp"
#include "exec/fair_share.hpp"

namespace halvorix::daemon {

void link_event_hooks(const ServiceHandle& service) {
  events::attach_events(service);
  events::EventsHooks hooks;
  hooks.repo_pass = [](TenantService& s, const Repo& repo) { return repo_pass(s, repo); };
  hooks.forge_client = [](TenantService& s, const Repo& repo, bool guest) {
    return cached_forge_client(s, repo, guest);
  };
  hooks.mirror_path = [](TenantService& s, const Repo& repo) { return repo_mirror_path(s, repo.repo); };
  hooks.note_fact = [](TenantService& s, core::Fact fact) { service_note_fact(s, std::move(fact)); };
  hooks.wanted_branches = [](TenantService& s, std::string_view repo) { return read_wanted(s.tenant_store(), repo); };
  hooks.webhook_live = [](TenantService& s, std::string_view repo) { return webhook_live_now(s, repo); };
  hooks.webhook_live_repos = [](TenantService& s) { return webhook_live_repos_now(s); };
  // Unlike the lambdas around it, this value is obtained right here from the service being linked,
  // not at each call.
  hooks.open_change_cache = webhook_open_change_cache(*service);
  hooks.load_meter = [](std::string_view key, std::chrono::nanoseconds wait) { exec::note_wait(key, wait); };
  // Fair share wakes the tenant when a slot or budget is kept for its work:
  // the repos with work waiting for a machine are marked due ("slot").
  hooks.fair_register = [home = service->home](std::string_view key, std::weak_ptr<TenantService> weak) {
    const exec::FairKey fair = exec::fair_key_parts(home, key);
    exec::fair_register_waker(fair.home, fair.tenant, [weak = std::move(weak)] {
      if (auto s = weak.lock()) wake_waiting_repos(*s);
    });
  };
  // A queued notice wakes a delivery run at once (the pass starts one too).
  hooks.queue_hook_notice = [](TenantService& s, const events::HookNotice& notice, uint64_t now) -> Status {
    // A notice that cannot be queued returns its error here, so a delivery run starts only after
    // the notice is in the queue. The run gets a shared handle, which needs the service to be
    // owned by a shared pointer.
    HX_TRY(hooks::queue_service_notice(s, hooks::notice_of(notice), now));
    hooks::start_hook_delivery(s.shared_from_this());
    return ok();
  };
  hooks.issues_thread = [](ServiceHandle s) { issues_thread(std::move(s)); };
  hooks.feed_step = [](TenantService& s) { feed_step(s); };
  hooks.feed_event_facts = [](const events::FeedEvent& e) { return events::event_facts(e); };
  hooks.caller_names = [](TenantService& s, std::string_view name) { return login_names(s, name); };
  hooks.watch_ownership = [](TenantService& s, const std::vector<std::string>& names) {
    return feed_watch_ownership(s, names);
  };
  hooks.raise_work = [](TenantService& s, std::string_view repo, std::string_view branch, std::string_view head,
                        std::optional<uint64_t> change, const std::optional<std::string>& author,
                        std::optional<uint64_t> author_id) {
    raise_work_item(s, repo, branch, head, change, author, author_id);
  };
  hooks.branch_owner = [](TenantService& s, std::string_view repo,
                          std::string_view branch) -> std::optional<std::string> {
    // The read can fail, and it can also succeed with no owner. Both come out as none, so the
    // caller of this hook cannot tell an unreadable record from an unowned branch.
    auto owner = read_branch_owner(s.tenant_store(), repo, branch);
    return owner ? std::move(*owner) : std::nullopt;
  };
  // The table is moved in complete, after the last hook is set.
  events::set_events_hooks(*service, std::move(hooks));
}

void start_service_event_threads(const ServiceHandle& service) { events::start_event_threads(service); }

}  // namespace halvorix::daemon
