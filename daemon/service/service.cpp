#include "daemon/service/service.hpp"

#include "daemon/service/booking/branch_keys.hpp"
#include "core/clock.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include <fmt/core.h>

#include "bound/deadlines.hpp"
#include "daemon/service/booking/booking.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/event_links.hpp"
#include "daemon/hooks/hook_delivery.hpp"
#include "daemon/service/upkeep/kept.hpp"
#include "daemon/service/upkeep/migrations.hpp"
#include "daemon/service/upkeep/unreadable_files.hpp"
#include "daemon/service/moves/moves_file.hpp"
#include "daemon/service/moves/stored_moves.hpp"
#include "daemon/service/pass/pass_progress.hpp"
#include "daemon/service/release_trust.hpp"
#include "zazo/zazo_store.hpp"

namespace halvorix::daemon {

namespace detail_service {

// A journaled view line is taken only when it reads as a move view.
bool journal_view_readable(const zazo::RawJson& raw) { return read_move_view(raw.text).has_value(); }

}  // namespace detail_service

TenantService::TenantService(seam::TenantId tenant_id_in, std::filesystem::path home_in,
                             std::shared_ptr<seam::Store> store_in, ForgeClientFactory forge_factory_in)
    : tenant_id(std::move(tenant_id_in)),
      tenant(tenant_id.str()),
      home(std::move(home_in)),
      store(std::move(store_in)),
      forge_factory(std::move(forge_factory_in)) {
  plans.zazo_store.view_readable = detail_service::journal_view_readable;
  building.reset();
}

TenantService::~TenantService() = default;

StateWritesMark state_writes_mark(const TenantService& service) {
  StateWritesMark mark;
  mark.guarded = service.state_writes.count();
  mark.stored = seam::tenant_store_writes();
  mark.priorities = service.priority_changes.load(std::memory_order_acquire);
  return mark;
}

void stamp_pass_clock(TenantService& service) {
  *service.pass_clock.lock() = std::chrono::steady_clock::now();
}

std::chrono::nanoseconds since_pass_clock(TenantService& service) {
  const SteadyTime stamp = *service.pass_clock.lock();
  return std::chrono::steady_clock::now() - stamp;
}

namespace detail_service {

// The stored moves of `state/moves/`, each list entered under its first
// move's repo, with the as-of times to note; the keys of the files that do
// not read go to `unreadable`.
void load_stored_moves(TenantService& service, std::map<std::string, uint64_t>& as_of,
                       std::set<std::string>& unreadable) {
  const seam::TenantStore ts = service.tenant_store();
  auto keys = seam::store_list(ts, "state/moves/");
  std::map<std::string, std::vector<MoveView>> loaded;
  if (keys) {
    for (const std::string& key : *keys) {
      auto bytes = seam::store_read(ts, key);
      if (!bytes || !*bytes) continue;
      auto list = read_move_views(**bytes);
      if (!list) unreadable.insert(key);
      if (!list || list->empty()) continue;
      const std::string repo = list->front().repo;
      if (list->front().as_of != 0) as_of[repo] = list->front().as_of;
      loaded[repo] = std::move(*list);
    }
  }
  // The views of moves kept in the zazo journals are newer than the moves
  // files: a move whose last view was journaled but not yet saved is not lost.
  // A view line that does not read as a move view is passed over for the
  // last one of the move that does.
  for (auto& [repo, views] : zazo::collect_journal_views(ts, journal_view_readable)) {
    std::vector<MoveView>& list = loaded[repo];
    for (auto& [from, raw] : views) {
      auto view = read_move_view(raw.text);
      if (!view) continue;
      auto same = std::find_if(list.begin(), list.end(), [&](const MoveView& m) { return m.from == view->from; });
      if (same == list.end()) list.push_back(std::move(*view));
      else *same = std::move(*view);
    }
  }
  auto moves = service.moves.lock();
  for (auto& [repo, list] : loaded) (*moves)[repo] = std::move(list);
}

}  // namespace detail_service

ServiceHandle start_tenant_service(const seam::TenantId& tenant, const std::filesystem::path& home,
                                   std::shared_ptr<seam::Store> store, ForgeClientFactory forge_factory,
                                   std::shared_ptr<const core::Clock> clock) {
  service_install_panic_hook();
  auto service = std::make_shared<TenantService>(tenant, home, std::move(store), std::move(forge_factory));
  if (clock) service->clock = std::move(clock);
  service->heals = std::make_shared<HealLog>();
  service->panics = std::make_shared<PanicLog>();
  service->release_keys = release_keys_from_trust_text(builtin_release_trust_text());
  service->version = std::string(build_version());

  const bound::Deadlines deadlines = bound::current_deadlines();
  service->pass = deadlines.pass;
  service->task = deadlines.task;
  service->claim = deadlines.claim;
  service->quiet = deadlines.quiet;

  const seam::TenantStore ts = service->tenant_store();
  check_tenant_record(*service);
  if (auto settled = repair_registry(ts); !settled)
    fmt::print(stderr, "halvorix: {}: projects not settled: {}\n", service->tenant, settled.error().to_string());

  migrate_repo_keys(*service);
  migrate_refunded_steps(*service);
  // Records of branches and agents kept under their older, lossy keys move
  // to their escaped keys once.
  upgrade_branch_keys_at_start(ts, core::now_unix_secs());

  // Bookings a killed daemon left half done are finished before anything
  // reads verdicts, results or usage.
  if (auto replayed = replay_bookings(ts); !replayed)
    fmt::print(stderr, "halvorix: {}: half-done bookings not finished: {}\n", service->tenant,
               replayed.error().to_string());

  std::map<std::string, uint64_t> as_of;
  std::set<std::string> unreadable_moves;
  detail_service::load_stored_moves(*service, as_of, unreadable_moves);
  {
    auto stored = service->stored_as_of.lock();
    for (auto& [repo, secs] : as_of) (*stored)[repo] = secs;
  }

  if (auto repos = load_repos(ts)) {
    for (const Repo& repo : *repos) {
      // A moves file that does not read is kept aside and reported before
      // it is written again, also when a journal brought its moves back.
      if (unreadable_moves.contains(moves_key(repo.repo))) (void)report_unreadable_moves(*service, repo.repo, true);
      save_repo_moves(*service, repo, false);
    }
  }

  // The readers' shared copy of the moves as loaded, made here rather than
  // by the first read.
  (void)service->moves.snapshot();
  load_kept_tallies(*service);
  link_event_hooks(service);
  hooks::link_service_hooks(service);
  return service;
}

}  // namespace halvorix::daemon
