/*
 * Runs a harvest pass over one repo's past and keeps the index that lets a later pass go on from
 * there. history_backfill_op gathers the forge connection and the repo's settings, reads the last
 * coverage back from the index, and then either runs the pass in place or hands it to a detached
 * thread. Both ways end in run_pass_and_index, which appends the index line after a successful
 * pass. The background way also shares a set of running (tenant, repo) pairs under a mutex: a pair
 * goes in before its thread starts and comes out when the work ends or the thread can't be made.
 */
#include "daemon/facts/history_op.hpp"

#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "core/engine_stamp.hpp"
#include "core/text_helpers.hpp"
#include "bound/outbound.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/service.hpp"
#include "harvest/pass.hpp"

namespace halvorix::daemon::facts {

namespace detail_history_op {

using json = nlohmann::json;

// Guards the set below; hold it for every look-up, insert and erase, since the erase at the end of
// a backfill comes from that backfill's own thread.
std::mutex running_lock;
std::set<std::pair<std::string, std::string>>& running_backfills() {
  static std::set<std::pair<std::string, std::string>> running;
  return running;
}

// Takes signed and unsigned JSON integers alike. A negative number, a fraction, a string or null
// gives nullopt, so a bad argument counts as one that was not given.
std::optional<uint64_t> hop_whole(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// Anything that is not an object, or lacks the key, gives a shared static null, so look-ups can be
// nested without checks in between. The reference otherwise points into `v`, which has to outlive
// it.
const json& hop_member(const json& v, std::string_view key) {
  static const json null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}

// The append comes after the pass has succeeded: a failed pass leaves no line, and the next call
// starts again from the coverage recorded before it.
Result<json> run_pass_and_index(const harvest::HarvestHome& home, const harvest::PassRepo& repo,
                                std::shared_ptr<forge::Forge> forge, const harvest::PassOptions& options,
                                const seam::TenantStore& store) {
  HX_ASSIGN(harvest::PassResult result, harvest::run_harvest_pass(home, repo, std::move(forge), options));
  json line = history_index_line(result);
  HX_TRY(seam::store_append(store, kHistoryIndexKey, line.dump()));
  return line;
}

}  // namespace detail_history_op

using namespace detail_history_op;

// Folds the repo's index lines from top to bottom. A later line overrides a coverage field only
// where it holds a whole number: after {git 10} and then {ci 20}, git is still 10 and ci is 20.
LastCoverage read_last_coverage(const seam::TenantStore& store, std::string_view repo) {
  LastCoverage out;
  auto bytes = seam::store_read(store, kHistoryIndexKey);
  // A failed read and a missing index both give empty coverage, so the caller gets no error from
  // here.
  if (!bytes || !*bytes) return out;
  for (const std::string_view line : core::output_lines(**bytes, true)) {
    // Parsing without exceptions turns a broken line into a non-object, which the repo check then
    // passes over, so one torn line does not lose the others.
    json v = json::parse(line, nullptr, false);
    if (!hop_member(v, "repo").is_string() || hop_member(v, "repo").get<std::string>() != repo) continue;
    const json& covered = hop_member(v, "covered");
    for (auto [key, field] : {std::pair{"git", &harvest::Covered::git}, std::pair{"lifecycle", &harvest::Covered::lifecycle},
                              std::pair{"ci", &harvest::Covered::ci}})
      if (auto n = hop_whole(hop_member(covered, key))) out.covered.*field = *n;
    // Unlike the coverage above, the first line that has this value wins and later ones leave it
    // alone.
    if (!out.ci_window_from) out.ci_window_from = hop_whole(hop_member(hop_member(v, "derived"), "ci_window_from"));
  }
  return out;
}

json history_index_line(const harvest::PassResult& r) {
  return json{{"at", r.at},
              {"bytes", r.bytes},
              {"calls", r.calls},
              {"clone_bytes", r.clone_bytes},
              {"complete", r.complete},
              {"covered", harvest::covered_to_value(r.covered)},
              {"derived", harvest::serialize_derive_counts(r.derived)},
              {"harvester", core::engine_stamp()},
              {"held", r.held},
              {"package_bytes", r.package_bytes},
              {"pages", r.pages},
              {"raw_bytes", r.raw_bytes},
              {"repo", r.repo},
              {"schema", 1}};
}

Status history_backfill_body(const harvest::HarvestHome& home, const harvest::PassRepo& repo,
                             std::shared_ptr<forge::Forge> forge, const harvest::PassOptions& options,
                             const seam::TenantStore& store) {
  HX_TRY(run_pass_and_index(home, repo, std::move(forge), options, store));
  return ok();
}

Result<json> history_backfill_op(const std::shared_ptr<TenantService>& service, const Repo& repo, const json& args) {
  HX_ASSIGN(ForgeConnection conn, cached_forge_client(*service, repo, false));
  const seam::TenantStore store = service->tenant_store();
  HX_ASSIGN(harvest::HarvestHome home,
            harvest::make_history_dict(store, service->home / "history-work" / service->tenant));
  harvest::PassRepo pass_repo;
  pass_repo.name = repo.repo;
  pass_repo.id = repo.id.value_or("");
  pass_repo.clone_url = conn.forge->clone_url(repo.repo);
  pass_repo.git_env = conn.git_env;
  pass_repo.targets = repo.targets;
  pass_repo.forge = conn.forge->describe().kind;

  LastCoverage last = read_last_coverage(store, repo.repo);
  // `since` replaces the lifecycle and ci marks outright but can only lower the git mark: with git
  // at 500, a since of 300 gives 300, while 800 leaves it at 500. An unset git mark stays unset.
  if (auto since = hop_whole(hop_member(args, "since"))) {
    last.covered.lifecycle = *since;
    last.covered.ci = *since;
    if (last.covered.git) last.covered.git = std::min(*last.covered.git, *since);
  }
  harvest::PassOptions options;
  options.covered = last.covered;
  options.ci_window_from = last.ci_window_from;
  options.call_budget = hop_whole(hop_member(args, "budget"));
  // Fetching is on unless `derive` is the boolean true; a string or a number there does not turn
  // it off.
  options.fetch = !(hop_member(args, "derive").is_boolean() && hop_member(args, "derive").get<bool>());
  const bool wait = hop_member(args, "wait").is_boolean() && hop_member(args, "wait").get<bool>();

  if (!service->event_threads_started.load() || wait)
    return run_pass_and_index(home, pass_repo, conn.forge, options, store);

  const auto pair = std::pair{service->tenant, repo.repo};
  {
    // The insert tests and marks in one step under the lock, so of two calls at the same moment
    // just one starts a thread.
    std::lock_guard lock(running_lock);
    if (!running_backfills().insert(pair).second)
      return json{{"repo", repo.repo},
                  {"running", true},
                  {"started", false},
                  {"why", "a backfill of this repo is already running"}};
  }
  // Captured by value because the thread outlives this call; the shared service pointer keeps the
  // service alive until the work is done.
  auto body = [service, home, pass_repo, forge = conn.forge, options, store, pair] {
    bound::ThreadLabelScope label(fmt::format("backfill {}", pass_repo.name));
    Status done = ok();
    // An exception that left a thread's function would end the whole process, so it becomes an
    // ordinary failure here.
    try {
      done = history_backfill_body(home, pass_repo, forge, options, store);
    } catch (...) {
      done = fail("the backfill panicked: {}", service_caught_panic(*service, std::current_exception()));
    }
    // The caller has had its answer by now, so a failure goes to the heal log instead.
    if (!done) record_failed_heal(*service, "backfill.failed", pass_repo.name, done.error().to_string());
    std::lock_guard lock(running_lock);
    running_backfills().erase(pair);
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    // No thread: the repo is not left marked running for ever.
    std::lock_guard lock(running_lock);
    running_backfills().erase(pair);
    return fail("failed to spawn thread: {}", e.what());
  }
  // `covered` is the mark the pass starts from, with `since` applied, not what it will reach.
  return json{{"repo", repo.repo},
              {"running", true},
              {"started", true},
              {"covered", harvest::covered_to_value(last.covered)},
              {"why", "running in the background: `facts source=backfill` shows what it adds"}};
}

}  // namespace halvorix::daemon::facts
