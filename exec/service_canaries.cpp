#include "exec/service_canaries.hpp"

#include <chrono>
#include <cstdio>
#include <map>

#include "base/utf8.hpp"
#include "bound/guarded.hpp"
#include "core/text_helpers.hpp"
#include "exec/machine_script.hpp"
#include "exec/progress_watch.hpp"
#include "exec/run_as_prelude.hpp"
#include "exec/script_texts.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

namespace detail_service_canaries {

using Clock = std::chrono::steady_clock;
constexpr bound::LockLevel kBookLevel = 64620;
constexpr auto kEvery = std::chrono::seconds(300);

struct LastCheck {
  Clock::time_point at;
  uint64_t number = 0;
  uint64_t started_ms = 0;
};
struct Record {
  bool up = true;
  uint64_t at = 0;
  double secs = 0;
  uint32_t restarts = 0;
  std::string failure;
};

template <class T>
bound::Guarded<T>& book() {
  static auto* b = new bound::Guarded<T>(kBookLevel);  // lives as long as the process
  return *b;
}
struct Generations : std::map<std::string, uint64_t, std::less<>> {};
struct LastChecks : std::map<std::string, LastCheck, std::less<>> {};
struct Records : std::map<std::pair<std::string, std::string>, Record> {};

std::string last_line(std::string_view output) {
  std::string_view last;
  for (std::string_view line : core::output_lines(output, true))
    if (!base::trim_unicode_space(line).empty()) last = base::trim_unicode_space(line);
  return std::string(last);
}

}  // namespace detail_service_canaries

std::optional<uint64_t> services_generation_number(std::string_view key) {
  auto g = detail_service_canaries::book<detail_service_canaries::Generations>().lock();
  auto it = g->find(key);
  if (it == g->end()) return std::nullopt;
  return it->second;
}

void move_services_generation(std::string_view key) {
  auto g = detail_service_canaries::book<detail_service_canaries::Generations>().lock();
  auto it = g->find(key);
  if (it == g->end()) g->emplace(std::string(key), 1);
  else ++it->second;
}

std::optional<ServiceClaim> services_due(const MachineBackend& m) {
  using namespace detail_service_canaries;
  if (m.entry.services.empty()) return std::nullopt;
  const std::string key = m.services_key();
  if (machine_tables().services_checking.lock()->contains(key)) return std::nullopt;
  uint64_t number = services_generation_number(key).value_or(0);
  // A stall on the machine since its last check makes it due as well.
  const std::optional<uint64_t> stalled = first_stall_mark(m.machine_key());
  const auto now = Clock::now();
  std::optional<std::string> cause;
  {
    auto last = book<LastChecks>().lock();
    auto it = last->find(key);
    if (it != last->end()) {
      const bool moved = number > it->second.number;
      const bool stall = stalled && *stalled >= it->second.started_ms;
      if (now - it->second.at < kEvery && !moved && !stall) return std::nullopt;
      if (stall) cause = fmt::format("a check that stopped making progress on {}", m.name);
      else if (moved) cause = fmt::format("a compiler cache that failed on {}", m.name);
    }
    last->insert_or_assign(key, LastCheck{now, number, now_ms()});
  }
  if (!machine_tables().services_checking.lock()->insert(key).second) return std::nullopt;
  return ServiceClaim{key, number, std::move(cause)};
}

void release_service_claim(const ServiceClaim& claim) {
  machine_tables().services_checking.lock()->erase(claim.key);
}

Result<RunResult> run_service_script(const MachineBackend& m, std::string_view name, std::string_view text,
                                     uint64_t limit_secs) {
  HX_ASSIGN(std::string prelude, run_as_prelude(m.entry));
  std::string s = "exec 2>&1\n";
  s += prelude;
  if (m.entry.run_as) {
    s += "__d=$(mktemp -d) && trap 'rm -rf \"$__d\"' EXIT && cd \"$__d\" || exit 97\n";
  } else {
    const std::string d = shell_quote(fmt::format("{}/.halvorix-services/{}", m.entry.workdir, name));
    s += fmt::format("mkdir -p {0} && cd {0} || exit 97\n", d);
  }
  s += here_doc_script("exec \"$BASH\" -eo pipefail", text);
  return run_script_on_machine(m, s, limit_secs, seam::new_cancel());
}

std::optional<std::string> run_canary(const MachineBackend& m, std::string_view name, const config::Service& service) {
  auto ran = run_service_script(m, name, service.canary, service.canary_secs);
  if (!ran) return fmt::format("its canary could not run: {}", ran.error().to_string());
  if (!ran->exited) return fmt::format("its canary did not finish within {} s", service.canary_secs);
  if (ran->code == 0) return std::nullopt;
  return fmt::format("its canary exited {}: {}", ran->code, detail_service_canaries::last_line(ran->output));
}

std::vector<ServiceOutcome> check_services(const MachineBackend& m) {
  using namespace detail_service_canaries;
  const std::string key = m.services_key();
  const uint64_t round_ms = now_ms();
  std::vector<ServiceOutcome> out;
  for (const auto& [name, service] : m.entry.services) {
    const auto started = Clock::now();
    ServiceOutcome o;
    o.name = name;
    std::optional<std::string> f1 = run_canary(m, name, service);
    if (f1) {
      const std::string said = fmt::format("the shared service `{}` on {} failed: {}", name, m.name, *f1);
      std::fprintf(stderr, "%s\n", said.c_str());
      // The checks that ran on the machine while it failed are stopped.
      post_service_note(m.machine_key(), said);
      const uint64_t limit = service.canary_secs <= 60 ? 60 : service.canary_secs;
      const auto restart_began = Clock::now();
      auto restarted = run_service_script(m, name, service.restart, limit);
      o.restart_secs = std::chrono::duration<double>(Clock::now() - restart_began).count();
      if (restarted) o.restart_said = last_line(restarted->output);
      std::optional<std::string> r;
      if (!restarted) r = fmt::format("its restart could not run: {}", restarted.error().to_string());
      else if (!restarted->exited) r = fmt::format("its restart ended at its deadline: {}", last_line(restarted->output));
      else if (restarted->code != 0)
        r = fmt::format("its restart ended with {}: {}", restarted->code, last_line(restarted->output));
      std::optional<std::string> f2 = run_canary(m, name, service);
      if (!f2) {
        o.text = fmt::format("restarted: {}", *f1);
        o.restarts = 1;
        o.restarted = true;
        o.failure = *f1;
      } else {
        o.up = false;
        o.text = r ? fmt::format("{}; {}; {}", *f1, *r, *f2) : fmt::format("{}; restarted, and {}", *f1, *f2);
      }
    }
    o.secs = std::chrono::duration<double>(Clock::now() - started).count();
    {
      auto records = book<Records>().lock();
      Record& rec = (*records)[{key, name}];
      rec.up = o.up;
      rec.at = now_secs();
      rec.secs = o.secs;
      rec.restarts += o.restarts;
      rec.failure = o.up ? std::string() : o.text;
      o.restarts = rec.restarts;
    }
    {
      auto down = machine_tables().services_down.lock();
      if (o.up) {
        if (auto it = down->find(key); it != down->end()) {
          it->second.erase(name);
          if (it->second.empty()) down->erase(it);
        }
      } else {
        (*down)[key].insert_or_assign(name, o.text);
      }
    }
    out.push_back(std::move(o));
  }
  settle_stall_marks(m.machine_key(), round_ms);
  return out;
}

std::vector<ServiceStanding> service_standings(const MachineBackend& m) {
  using namespace detail_service_canaries;
  const std::string key = m.services_key();
  std::vector<ServiceStanding> out;
  auto records = book<Records>().lock();
  for (const auto& [name, service] : m.entry.services) {
    ServiceStanding s;
    s.name = name;
    if (auto it = records->find({key, name}); it != records->end()) {
      s.up = it->second.up;
      s.at = it->second.at;
      s.secs = static_cast<uint64_t>(it->second.secs);
      s.why = it->second.failure;
      s.restarts = it->second.restarts;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace halvorix::exec
