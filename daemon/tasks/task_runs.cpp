/*
 * Builds the scope a task operation works in, keeps run records and logs readable from both the
 * live directory and the tenant's store, and holds the in-process registry of active runs. A run
 * is looked up under its directory first and in the store second, so a live copy wins wherever
 * both exist. Registering a run resolves its secrets once; the log reader takes those texts from
 * the registry to redact what it returns, and cancelling goes through the same entry. The registry
 * sits behind one lock.
 */
#include "daemon/tasks/task_runs.hpp"
#include "daemon/tasks/task_entries.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>
#include <fstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bound/guarded.hpp"
#include "config/branch_queries.hpp"
#include "core/redact.hpp"
#include "daemon/service/service.hpp"
#include "exec/install_backends.hpp"
#include "seam/durable.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {

namespace detail_task_runs {

namespace fs = std::filesystem;

// The tenant is kept so that a cancel from another scope can be turned away, and the secret texts
// so that log reads need not open the secret store again.
struct ActiveRun {
  std::string tenant;
  std::vector<std::string> secrets;
  seam::Cancel cancel;
};

// The map is built on first use and is reached only through `lock()`. The transparent
// `std::less<>` lets callers look up a `string_view` without making a string.
bound::Guarded<std::map<std::string, ActiveRun, std::less<>>>& registry() {
  static bound::Guarded<std::map<std::string, ActiveRun, std::less<>>> r{bound::leaf_lock_level};
  return r;
}

// An id becomes a directory name and part of a store key. A slash or `..` could lead the path out
// of the tenant's directory, and an empty id would name that directory itself. The test is on
// substrings, so `a..b` is refused too.
bool bad_id(std::string_view id) {
  return id.empty() || id.find('/') != std::string_view::npos || id.find("..") != std::string_view::npos;
}

// Takes the map by value so that the kept backends can be moved out of it rather than copied;
// their names stay the keys.
BackendsInForce enabled_only(BackendsInForce all) {
  BackendsInForce out;
  for (auto& [name, b] : all)
    if (b.backend.enabled) out.emplace(name, std::move(b));
  return out;
}

// The most a single log read returns. A chunk of exactly this size is also the sign that more text
// may follow.
constexpr uint64_t kLogChunk = 1048576;

}  // namespace detail_task_runs

using namespace detail_task_runs;

// Everything is read from `service` before the pointer is moved into the scope as the last step;
// moving it earlier would leave the later reads with a null pointer.
Result<TaskScope> tenant_task_scope(std::shared_ptr<TenantService> service,
                                    std::shared_ptr<store::SecretStore> secrets) {
  if (!service) return fail("the tenant's service is not running here");
  TaskScope scope;
  scope.tenant = service->tenant_id;
  scope.home = service->home;
  scope.store = service->store;
  scope.secrets = std::move(secrets);
  HX_ASSIGN(BackendsInForce backends, effective_backends(*service));
  scope.backends = enabled_only(std::move(backends));
  scope.roster = load_install_roster(*service);
  scope.service = std::move(service);
  return scope;
}

// `with_keys` reads the secrets and the tenant from the scope, so both must be set before the
// backends are loaded. `service` stays null here, which `task_backend_label` checks for.
Result<TaskScope> install_task_scope(const std::filesystem::path& home, std::shared_ptr<seam::Store> store,
                                     std::shared_ptr<store::SecretStore> secrets) {
  TaskScope scope;
  scope.tenant = seam::install_tenant();
  scope.home = home;
  scope.store = std::move(store);
  scope.secrets = std::move(secrets);
  scope.is_host = true;
  scope.roster = std::vector<std::string>{};
  HX_ASSIGN(exec::BackendMap backends, exec::load_backends(home));
  HX_ASSIGN(BackendsInForce keyed, with_keys(std::move(backends), scope.secrets.get(), scope.tenant));
  scope.backends = enabled_only(std::move(keyed));
  return scope;
}

namespace detail_task_runs_words {
// An empty answer means the word is accepted. With the states, `waiting` gives an empty string,
// while `paused` gives "unknown variant `paused`, expected " and then the list of allowed words.
std::string refusal_of(std::string_view word, std::span<const std::string_view> words) {
  for (std::string_view w : words)
    if (w == word) return {};
  return fmt::format("unknown variant `{}`, expected {}", word, base::JsonIn::one_of(words));
}
constexpr const auto& kStates = kRunStates;
constexpr const auto& kOutcomes = kRunOutcomes;
constexpr const auto& kPriorities = kRunPriorities;
}  // namespace detail_task_runs_words

std::string run_state_refusal(std::string_view word) {
  return detail_task_runs_words::refusal_of(word, detail_task_runs_words::kStates);
}
std::string run_outcome_refusal(std::string_view word) {
  return detail_task_runs_words::refusal_of(word, detail_task_runs_words::kOutcomes);
}
std::string run_priority_refusal(std::string_view word) {
  return detail_task_runs_words::refusal_of(word, detail_task_runs_words::kPriorities);
}

std::string write_run_text(const Run& run) { return base::to_json(run); }

Result<Run> parse_run_text(std::string_view text) { return base::from_json<Run>(text); }

// Goes through the stored text, so the rules on omitted keys hold for answers as well; parsing
// into nlohmann's default object then sorts the keys.
nlohmann::json run_json(const Run& run) { return nlohmann::json::parse(write_run_text(run)); }

// Joins the id as given, without checking it; `read_task_run` runs `bad_id` first.
std::filesystem::path run_directory(const TaskScope& scope, std::string_view id) {
  return scope.home / "tasks" / scope.tenant.str() / std::string(id);
}

// A directory that already exists is no error, so the same call serves the first write and each
// later one. The atomic write matters because listings may read `run.json` at the same moment.
Status write_task_run(const TaskScope& scope, const Run& run) {
  const fs::path dir = run_directory(scope, run.id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("making {}: {}", dir.string(), ec.message());
  return seam::write_file_atomic_unsynced(dir / "run.json", write_run_text(run));
}

// The two sources treat a bad record differently: a live `run.json` that does not parse is an
// error naming the file, while a stored record that does not parse counts as no run. An empty
// optional is therefore not a failure.
Result<std::optional<Run>> read_task_run(const TaskScope& scope, std::string_view id) {
  if (bad_id(id)) return fail("`{}` is not a run id", id);
  const fs::path file = run_directory(scope, id) / "run.json";
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened, for whatever reason, sends the lookup on to the store.
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    HX_ASSIGN(Run run, with_context(parse_run_text(text), fmt::format("reading {}", file.string())));
    return std::optional<Run>(std::move(run));
  }
  HX_ASSIGN(auto stored, seam::store_read(scope.tenant_store(), fmt::format("tasks/runs/{}.json", id)));
  if (!stored) return std::optional<Run>();
  auto run = parse_run_text(std::string_view(reinterpret_cast<const char*>(stored->data()), stored->size()));
  if (!run) return std::optional<Run>();
  return std::optional<Run>(std::move(*run));
}

// Best effort: entries without a readable, parsable `run.json` are skipped, a missing root gives
// an empty list, and an error while stepping ends the walk with what was gathered so far. The
// order is whatever the directory yields.
std::vector<Run> list_live_task_runs(const TaskScope& scope) {
  std::vector<Run> out;
  std::error_code ec;
  const fs::path root = scope.home / "tasks" / scope.tenant.str();
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "run.json", std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto run = parse_run_text(text)) out.push_back(std::move(*run));
  }
  return out;
}

// Merges live runs with stored ones, then filters, sorts and trims. A limit of 0 is treated as 1.
Result<std::vector<Run>> list_task_runs(const TaskScope& scope, const std::optional<std::string>& task,
                                        uint64_t limit) {
  const uint64_t n = std::max<uint64_t>(limit, 1);
  std::vector<Run> runs = list_live_task_runs(scope);
  std::set<std::string> live;
  for (const Run& r : runs) live.insert(r.id);
  const seam::TenantStore ts = scope.tenant_store();
  std::vector<std::string> keys;
  // Newest means the greatest key in byte order, so this relies on keys that sort by age.
  auto newest = [](std::vector<std::string> listed, uint64_t keep) {
    std::sort(listed.begin(), listed.end());
    std::reverse(listed.begin(), listed.end());
    if (listed.size() > keep) listed.resize(keep);
    return listed;
  };
  // The name goes into a store prefix, so only a valid task name uses the per-task index. Any
  // other name still gets the general listing and the filter below.
  if (task && config::is_task_name(*task)) {
    const std::string prefix = fmt::format("tasks/by/{}/", *task);
    HX_ASSIGN(std::vector<std::string> by, seam::store_list(ts, prefix));
    for (std::string& k : newest(keys_with_prefix(std::move(by), prefix), n)) keys.push_back(std::move(k));
  }
  HX_ASSIGN(std::vector<std::string> all, seam::store_list(ts, "tasks/runs/"));
  // The general listing reaches wider than the limit because runs of other tasks are dropped
  // later. With a limit of 5 and a valid task name, up to 5 index keys and 20 general ones are
  // read.
  for (std::string& k : newest(std::move(all), 4 * n)) keys.push_back(std::move(k));
  std::set<std::string> seen;
  for (const std::string& key : keys) {
    HX_ASSIGN(auto bytes, seam::store_read(ts, key));
    if (!bytes) continue;
    auto run = parse_run_text(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    // A live record wins over its stored copy, and `seen` drops a run that both key lists name.
    if (!run || live.contains(run->id) || !seen.insert(run->id).second) continue;
    runs.push_back(std::move(*run));
  }
  // Filtering has to come before the trim, or runs of other tasks would use up the limit.
  if (task) std::erase_if(runs, [&](const Run& r) { return r.task != *task; });
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.id > b.id; });
  if (runs.size() > n) runs.resize(n);
  return runs;
}

Result<nlohmann::json> task_run_log(const TaskScope& scope, std::string_view id, uint64_t from) {
  HX_ASSIGN(std::optional<Run> run, read_task_run(scope, id));
  if (!run) return fail("no run `{}`", id);
  std::string chunk;
  const fs::path live = run_directory(scope, id) / "log";
  std::error_code ec;
  // An unfinished run is read from its growing file; a finished one, or one without that file,
  // from the archived log.
  if (run->state != "done" && fs::exists(live, ec)) {
    std::ifstream in(live, std::ios::binary);
    if (!in) return fail("opening {}", live.string());
    in.seekg(static_cast<std::streamoff>(from));
    chunk.resize(kLogChunk);
    in.read(chunk.data(), static_cast<std::streamsize>(kLogChunk));
    // Only `bad()` is an error. Reaching the end sets the eof and fail bits, which is the normal
    // case for a log shorter than the chunk, and `gcount` then tells how much arrived.
    if (in.bad()) return fail("reading {}", live.string());
    chunk.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  } else {
    HX_ASSIGN(auto stored, seam::store_read(scope.tenant_store(), fmt::format("tasks/logs/{}.log", id)));
    if (stored) {
      const std::string_view all(reinterpret_cast<const char*>(stored->data()), stored->size());
      // `substr` throws when the start lies beyond the end, so an offset past the log is clamped
      // and gives an empty chunk.
      const size_t at = std::min<uint64_t>(from, all.size());
      chunk = std::string(all.substr(at, kLogChunk));
    }
  }
  // A full chunk is cut after its last newline so that a line is not split between two reads. With
  // `from` 0 and the last newline at 1048000, 1048001 bytes are kept and `next` is 1048001.
  // Without a newline the whole chunk stays, so the reader still moves forward.
  if (chunk.size() == kLogChunk) {
    if (size_t nl = chunk.rfind('\n'); nl != std::string::npos) chunk.resize(nl + 1);
  }
  // Counted in raw bytes before the UTF-8 repair and the redaction, since both can change the
  // length and `next` must remain an offset into the log.
  const uint64_t next = from + chunk.size();
  std::string text = base::utf8_lossy(chunk);
  if (const std::vector<std::string> secrets = task_run_secret_texts(id); !secrets.empty())
    text = core::redact_text(core::redactor_for_secrets(secrets), text);
  nlohmann::json out = nlohmann::json::object();
  out["text"] = std::move(text);
  out["next"] = next;
  out["run"] = run_json(*run);
  return out;
}

// ---- secrets and shown texts --------------------------------------------

bool secret_reaches_task(const std::vector<std::string>& checks, bool reaches_checks, std::string_view task) {
  if (!reaches_checks) return false;
  const std::string named = fmt::format("task:{}", task);
  return std::any_of(checks.begin(), checks.end(),
                     [&](const std::string& c) { return c == named || c == "task:*"; });
}

// The host's scope skips the reach check; a tenant's secret must name the task in its `checks`.
// The refusals tell the operator which call mends the matter.
Result<std::string> task_secret_value(const TaskScope& scope, std::string_view secret, std::string_view task) {
  if (secret.starts_with("HALVORIX_")) return fail("secrets named {}\u2026 are the daemon's own", "HALVORIX_");
  if (!scope.secrets) return fail("the secrets are not open here");
  HX_ASSIGN(auto found, scope.secrets->get_secret(scope.tenant, secret));
  if (!found) return fail("no secret `{}`: set it first ({})", secret, scope.is_host ? "set_host_secret" : "set_secret");
  const store::Scope& reach = found->second;
  if (!scope.is_host &&
      !secret_reaches_task(reach.checks, store::secret_reaches_checks(reach, secret), task))
    return fail("the secret `{}` is not scoped to tasks: give it `checks: task:{}` (set_secret)", secret, task);
  // Only trailing newlines go, as left by a file or an echo: `abc` followed by two newlines
  // becomes `abc`. A value of nothing but newlines ends up empty.
  std::string value = base::utf8_lossy(found->first);
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// `said` holds the detailed text only when it differs from the one shown in `why`; otherwise it is
// cleared, so no text from an earlier call lingers.
void set_run_why(bool is_host, Run& run, std::string_view detailed, std::string_view shown) {
  if (is_host || detailed == shown) {
    run.why = std::string(detailed);
    run.said.reset();
  } else {
    run.why = std::string(shown);
    run.said = std::string(detailed);
  }
}

// On a backend whose name is not an own-compute one, the detailed text goes straight into `why`. A
// run without a backend yet follows the ordinary rule.
void set_run_why_for_backend(bool is_host, Run& run, std::string_view detailed, std::string_view shown) {
  if (run.backend && !is_own_compute_name(*run.backend)) {
    run.why = std::string(detailed);
    run.said.reset();
    return;
  }
  set_run_why(is_host, run, detailed, shown);
}

std::string task_backend_label(const TaskScope& scope, std::string_view backend) {
  if (scope.is_host || !scope.service) return std::string(backend);
  return tenant_backend_label(*scope.service, backend);
}

// ---- registry -----------------------------------------------------------

std::optional<seam::Cancel> register_task_run(const TaskScope& scope, const Run& run) {
  // A secret that cannot be resolved or is empty is left out and does not stop the registration.
  std::vector<std::string> secrets;
  for (const auto& [var, env] : run.spec.env)
    if (const auto* named = std::get_if<config::EnvSecret>(&env.value))
      if (auto value = task_secret_value(scope, named->secret, run.task); value && !value->empty())
        secrets.push_back(std::move(*value));
  // The secrets are resolved before the lock is taken, so the store is not read while the registry
  // is held.
  auto map = registry().lock();
  // No value means the run is already registered. Test and insert share one lock, so two callers
  // cannot both win the same id.
  if (map->contains(run.id)) return std::nullopt;
  seam::Cancel cancel;
  map->emplace(run.id, ActiveRun{scope.tenant.str(), std::move(secrets), cancel});
  return cancel;
}

void unregister_task_run(std::string_view id) {
  if (id.empty()) return;  // a place that never got a name holds nothing
  auto map = registry().lock();
  // Erases through the iterator, as `find` accepts a `string_view` where erasing by key may need a
  // string.
  if (auto it = map->find(id); it != map->end()) map->erase(it);
}

// The answer can be out of date once the lock is released; what decides a claim is the result of
// `register_task_run`.
bool task_run_registered(std::string_view id) { return registry().lock()->contains(id); }

// Returns a copy, so the caller can redact without holding the lock.
std::vector<std::string> task_run_secret_texts(std::string_view id) {
  auto map = registry().lock();
  auto it = map->find(id);
  return it == map->end() ? std::vector<std::string>{} : it->second.secrets;
}

// An unknown id and another tenant's run both give false, so the caller cannot tell them apart.
// The lock is held through the cancel, which keeps the entry from being erased meanwhile.
bool cancel_task_run(const TaskScope& scope, std::string_view id, std::string_view by) {
  auto map = registry().lock();
  auto it = map->find(id);
  if (it == map->end() || it->second.tenant != scope.tenant.str()) return false;
  it->second.cancel.cancel(fmt::format("cancelled by {}", by));
  return true;
}

// ---- small helpers ------------------------------------------------------

void say_task_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Gives seconds; a bare number counts as seconds. `2h` is 2 * 3600 = 7200, while `1.5h` is refused
// because `.5h` is no unit, and `30 m` because the inner space stays in the unit.
Result<uint64_t> parse_duration_text(std::string_view text) {
  const std::string_view t = base::trim_unicode_space(text);
  size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  auto refuse = [&] { return fail("`{}` is not a duration (90s, 30m, 2h)", t); };
  // Any 19-digit number fits in 64 bits; leading zeros count towards the 19.
  if (digits == 0 || digits > 19) return refuse();
  uint64_t n = 0;
  for (size_t i = 0; i < digits; ++i) {
    const uint64_t d = static_cast<uint64_t>(t[i] - '0');
    if (n > (UINT64_MAX - d) / 10) return refuse();
    n = n * 10 + d;
  }
  const std::string_view unit = t.substr(digits);
  uint64_t times = 1;
  if (unit.empty() || unit == "s") times = 1;
  else if (unit == "m") times = 60;
  else if (unit == "h") times = 3600;
  else if (unit == "d") times = 86400;
  else return refuse();
  // Compares by division, since the product itself could wrap. For days the largest number
  // accepted is 213503982334601.
  if (n > UINT64_MAX / times) return refuse();
  return n * times;
}

std::vector<std::string> platform_requirements(const std::optional<std::string>& os,
                                               const std::optional<std::string>& arch) {
  // A blank value counts as not given, so it adds no requirement.
  std::vector<std::string> out;
  if (os && !base::trim_unicode_space(*os).empty()) out.push_back(config::os_capability(*os));
  if (arch && !base::trim_unicode_space(*arch).empty()) out.push_back(config::arch_capability(*arch));
  return out;
}

}  // namespace halvorix::daemon
