/*
 * Gives the rest of the daemon small checks and conversions that share no state, and two
 * factories: a meter with a pressure source for processor grants, and a callback that wakes a
 * tenant's service. Pressure runs from the closure of host_grant_controller through
 * machine_cpu_pressure to pressure_from_load, which steps in when the load sample has no CPU
 * pressure of its own or there is no sample.
 */
#include "daemon/web/web_helpers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>

#include <fmt/core.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bound/child_process.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/web/request_helpers.hpp"
#include "exec/load_sample.hpp"

namespace halvorix::daemon {

std::string move_url(std::string_view base, std::string_view repo, std::string_view from, std::string_view head) {
  // Each value is encoded so that an & or = inside it cannot start another parameter.
  return fmt::format("{}/move?repo={}&from={}&head={}", base::without_trailing_slashes(base), url_encode(repo),
                     url_encode(from), url_encode(head));
}

std::string move_check_url(std::string_view base, std::string_view repo, std::string_view from,
                           std::string_view head, std::string_view check) {
  return fmt::format("{}&check={}", move_url(base, repo, from, head), url_encode(check));
}

std::filesystem::path fair_usage_path(const std::filesystem::path& dir, std::string_view tenant) {
  std::string name;
  for (char c : tenant) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    // The name ends up without dots or slashes, so a tenant cannot point outside the directory:
    // ../x gives fair-___x.json.
    name += keep ? c : '_';
  }
  return dir / "backends-state" / fmt::format("fair-{}.json", name);
}

bool is_label_word(std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == ':' || c == '/';
    if (!ok) return false;
  }
  return true;
}

Result<TokenKind> parse_holder_kind(std::string_view word) {
  if (word == "human") return TokenKind::human;
  if (word == "agent") return TokenKind::agent;
  return fail("no kind `{}` (human, agent)", word);
}

bool scopes_include_agent(const TokenScopes& scopes) { return scopes.has(TokenScope::agent); }

void clean_short_text(std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto ch = base::utf8_decode_at(text, i);
    // Controls are judged by code point, since the bytes 0x80 to 0x9f also occur inside ordinary
    // characters. Where decoding fails, only the ASCII controls are recognised.
    const bool control = ch.ok ? (ch.cp < 0x20 || (ch.cp >= 0x7f && ch.cp <= 0x9f))
                               : static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7f;
    if (!control) out.append(text, i, ch.len);
    i += ch.len;
  }
  if (out.size() > 64) {
    // out[64] is the first byte to go; while it is a continuation byte the cut moves back to the
    // start of its character. 63 letters and a two-byte é make 65 bytes and are cut to 63.
    size_t cut = 64;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  text = std::move(out);
}

double pressure_from_load(double load, uint32_t cpus) {
  const double n = cpus < 2 ? 1.0 : static_cast<double>(cpus);
  // The negated test also sends a NaN load to 0. A load of 6 on 4 processors gives 2 / 6 * 100,
  // about 33.3.
  if (!(load > n)) return 0;
  return (load - n) / load * 100.0;
}

std::optional<CpuPressure> machine_cpu_pressure(uint32_t cpus, const std::string& proc_root,
                                                const std::string& sysctl) {
  if (auto sample = exec::sample_machine_load(proc_root)) {
    CpuPressure out;
    // The sample's own processor count is used here; the cpus argument serves the sysctl path
    // alone.
    out.percent = sample->cpu_pressure ? *sample->cpu_pressure : pressure_from_load(sample->load1, sample->cpus);
    out.second = sample->memory_pressure;
    return out;
  }
  auto run = bound::run_bounded_no_input(bound::Command(sysctl, {"-n", "vm.loadavg"}), std::chrono::seconds(5));
  if (!run || !run->success()) return std::nullopt;
  for (std::string_view word : base::unicode_words(run->out)) {
    double load = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), load);
    // The braces that sysctl prints around the figures do not read as numbers and are passed over.
    // A word must be a number to its very end, and isfinite is needed because from_chars accepts
    // inf and nan.
    if (ec != std::errc() || end != word.data() + word.size() || !std::isfinite(load)) continue;
    return CpuPressure{pressure_from_load(load, cpus), std::nullopt};
  }
  return std::nullopt;
}

Result<TokenScope> parse_scope_word(std::string_view word) {
  if (auto scope = base::from_word<TokenScope>(word)) return *scope;
  return fail("no scope `{}` (read, operate, manage, agent, admin)", word);
}

Status check_private_dir(const std::filesystem::path& path, uint32_t uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail("{}: {}", path.string(), Error::from_errno(errno).to_string());
  const unsigned mode = st.st_mode & 0777;
  if (!S_ISDIR(st.st_mode) || mode != 0700 || st.st_uid != uid)
    return fail("{} is not its user's own 0700 dir (owner {}, mode {:o}): refused", path.string(), st.st_uid, mode);
  return ok();
}

HostGrantController host_grant_controller() {
  const uint32_t cpus = std::max<uint32_t>(exec::usable_cpus(), 1);
  HostGrantController out;
  out.meter = std::make_shared<exec::LoadMeter>(exec::new_load_meter(cpus, config::Tuning{}));
  // The count is captured by value because the closure outlives this function.
  out.pressure = [cpus] { return machine_cpu_pressure(cpus); };
  return out;
}

ServiceWake service_wake_callback(const std::shared_ptr<TenantService>& service) {
  return [weak = std::weak_ptr<TenantService>(service)](std::string_view repo, std::string_view reason) {
    // The locked pointer holds the service for the length of the call, so it cannot be destroyed
    // midway.
    if (auto live = weak.lock()) events::mark_repo_due(*live, repo, reason);
  };
}

}  // namespace halvorix::daemon
