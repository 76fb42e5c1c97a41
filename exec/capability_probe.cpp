/*
 * Finds out what a machine can do and uses the answers to choose where work may run. Each
 * capability name becomes a shell test, the tests are strung into one script, and the lines it
 * prints are parsed back into answers. The line prefixes tie script and parser together and must
 * change in step. Answers are folded into a stored record bound to a digest of the backend's
 * settings, and placement reads those records, probing again for what is not known to be present.
 * Two process-wide locks guard the record's update and the set of wanted names.
 */
#include "exec/capability_probe.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include <fmt/core.h>

#include "base/digest.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "bound/checked_lock.hpp"
#include "config/backend_parts.hpp"
#include "config/branch_queries.hpp"
#include "config/names.hpp"
#include "core/text_helpers.hpp"
#include "exec/decimal.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

namespace detail_capability_probe {

constexpr bound::LockLevel kCapabilityRecordLockLevel = 64500;
constexpr bound::LockLevel kWantedCapabilitiesLockLevel = 64501;

// The mutex is created on first use and never destroyed, so it stays valid for threads that still
// run while static objects are torn down.
bound::CheckedMutex& record_lock() {
  static auto* lock = new bound::CheckedMutex(kCapabilityRecordLockLevel);
  return *lock;
}

// The lock guards `names`; the set keeps them sorted and without repeats.
struct Wanted {
  bound::CheckedMutex lock{kWantedCapabilitiesLockLevel};
  std::set<std::string> names;
};
Wanted& wanted() {
  static auto* w = new Wanted;
  return *w;
}

// Stands unquoted in `for` loops so that the shell splits it into one word per toolchain. The sed
// cuts each line at its first space, which drops marks such as "(default)".
constexpr std::string_view kToolchains = "$(rustup toolchain list 2>/dev/null | sed 's/ .*//')";

// The machine names `uname -m` gives where a Linux target builds natively,
// joined with "|".
std::string native_machines(std::string_view a) {
  // The architecture's own spelling comes first and the result is used as a `case` pattern, where
  // "|" separates alternatives. "armv7" gives "armv7|armv7l|armv8l", and "riscv64gc" gives
  // "riscv64gc|riscv64".
  std::vector<std::string> names{std::string(a)};
  // Must come before the general "armv" branch, which would yield only "armv7l" and miss a 32-bit
  // system on a 64-bit ARM kernel, where uname says armv8l.
  if (a.starts_with("armv7") || (a.size() > 6 && a.starts_with("thumbv7"))) {
    names.push_back("armv7l");
    names.push_back("armv8l");
  } else if (a.starts_with("armv") || a.starts_with("thumbv")) {
    // Little-endian ARM kernels add an "l": "armv5te" becomes "armv5tel".
    names.push_back(fmt::format("{}l", a));
  } else if (a == "arm") {
    names.push_back("armv6l");
  } else if (a.starts_with("riscv64")) {
    names.push_back("riscv64");
  } else if (a.starts_with("riscv32")) {
    names.push_back("riscv32");
  } else if (a == "powerpc64") {
    names.push_back("ppc64");
  } else if (a == "powerpc64le") {
    names.push_back("ppc64le");
  } else if (a == "powerpc") {
    names.push_back("ppc");
  }
  // A plain "riscv64" or "riscv32" is pushed twice in a row; unique removes neighbours only, which
  // is enough for that.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return core::joined(names, "|");
}

// The architecture as cross compilers spell it in their command names: all 32-bit ARM variants
// share "arm", so armv7-unknown-linux-gnueabihf looks for arm-linux-gnueabihf-gcc.
std::string compiler_machine(std::string_view a) {
  if (a == "arm" || a.starts_with("armv") || a.starts_with("thumbv")) return "arm";
  if (a.starts_with("riscv64")) return "riscv64";
  if (a.starts_with("riscv32")) return "riscv32";
  return std::string(a);
}

// The test passes when the triple is the host of some installed rustc, or when its standard
// library is installed and a linker for it is found.
std::string rust_target_probe(std::string_view triple) {
  const std::string q = shell_quote(triple);
  // A triple that is neither Linux nor Apple desktop keeps this "false", so it passes only as a
  // host.
  std::string linker = "false";
  if (const size_t linux = triple.find("-linux-"); linux != std::string_view::npos) {
    const std::string_view a = triple.substr(0, triple.find('-'));
    // Skips the 7 characters of "-linux-". For "aarch64-unknown-linux-gnu" the parts are "aarch64"
    // and "gnu": on an aarch64 machine `cc` will do, and elsewhere aarch64-linux-gnu-gcc must
    // exist.
    const std::string_view b = triple.substr(linux + 7);
    linker = fmt::format(
        "{{ case \"$(uname -m)\" in {}) command -v cc >/dev/null 2>&1;; *) false;; esac; }} || command -v {} >/dev/null "
        "2>&1",
        native_machines(a), shell_quote(fmt::format("{}-linux-{}-gcc", compiler_machine(a), b)));
  } else if (triple.ends_with("-apple-darwin")) {
    linker = "[ \"$(uname -s)\" = Darwin ] && xcode-select -p >/dev/null 2>&1 && command -v cc >/dev/null 2>&1";
  }
  // The host and target lists are kept in shell variables, so several Rust targets in one shell
  // cost one round of rustup calls. "${var+x}" asks whether the variable is set, not whether it
  // holds text, so an empty list is not gathered again. In the format string {0} is the toolchain
  // list, {1} the quoted triple and {2} the linker test.
  return fmt::format(
      "{{ [ -n \"${{__hvx_hosts+x}}\" ] || __hvx_hosts=$({{ rustc -vV 2>/dev/null; for __tc in {0}; do rustc +\"$__tc\" "
      "-vV 2>/dev/null; done; }} | sed -n 's/^host: //p' | sort -u); printf '%s\\n' \"$__hvx_hosts\" | grep -qx {1}; }} "
      "|| {{ {{ [ -n \"${{__hvx_targets+x}}\" ] || __hvx_targets=$({{ rustup target list --installed 2>/dev/null; for "
      "__tc in {0}; do rustup +\"$__tc\" target list --installed 2>/dev/null; done; }} | sort -u); printf '%s\\n' "
      "\"$__hvx_targets\" | grep -qx {1}; }} && {{ {2}; }}; }}",
      kToolchains, q, linker);
}

// Errors are let through before the hardware questions, so a missing tool yields 0 or an empty
// value and does not end the script; the setting stays on for the probes appended after it. Free
// cores are the cores less the load rounded up, not below 0: 8 cores at load 2.3 leave 5. MemTotal
// is in KiB, hence the factor of 1024.
constexpr std::string_view kPlatformReport =
    "echo \"halvorix-fact arch $(uname -m)\"\n"
    "echo \"halvorix-fact os $(uname -s)\"\n"
    "echo \"halvorix-fact host $({ rustc -vV 2>/dev/null; for __tc in $(rustup toolchain list 2>/dev/null | sed 's/ "
    ".*//'); do rustc +\"$__tc\" -vV 2>/dev/null; done; } | sed -n 's/^host: //p' | sort -u | head -n 1)\"\n"
    "echo \"halvorix-fact targets $({ rustup target list --installed 2>/dev/null; for __tc in $(rustup toolchain list "
    "2>/dev/null | sed 's/ .*//'); do rustup +\"$__tc\" target list --installed 2>/dev/null; done; } | sort -u | tr "
    "'\\n' ' ')\"\n"
    "set +e +o pipefail\n"
    "os=$(uname -s)\n"
    "x=; load=0\n"
    "if [ \"$os\" = Darwin ]; then\n"
    "  c=$(sysctl -n hw.ncpu 2>/dev/null)\n"
    "  m=$(sysctl -n hw.memsize 2>/dev/null)\n"
    "  if xcode-select -p >/dev/null 2>&1; then\n"
    "    x=$(xcodebuild -version 2>/dev/null | head -n 1)\n"
    "    if [ -z \"$x\" ]; then v=$(pkgutil --pkg-info=com.apple.pkg.CLTools_Executables 2>/dev/null | sed -n "
    "'s/^version: //p' | cut -d. -f1,2); x=\"Command Line Tools $v\"; fi\n"
    "  fi\n"
    "  load=$(LC_ALL=C uptime 2>/dev/null | sed 's/.*load averages*: *//' | tr -d ',' | cut -d' ' -f1)\n"
    "else\n"
    "  c=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null)\n"
    "  m=$(awk '/^MemTotal:/ { print $2 * 1024 }' /proc/meminfo 2>/dev/null)\n"
    "  load=$(cut -d' ' -f1 /proc/loadavg 2>/dev/null)\n"
    "fi\n"
    "echo \"halvorix-fact cores ${c:-0}\"\n"
    "echo \"halvorix-fact mem ${m:-0}\"\n"
    "echo \"halvorix-fact free_cores $(awk -v c=\"${c:-0}\" -v l=\"${load:-0}\" 'BEGIN { f = c - int(l + 0.99999); if "
    "(f < 0) f = 0; print f }')\"\n"
    "echo \"halvorix-fact xcode $x\"\n";

// Both the script builder and the parser ask this, so a platform is returned in just the cases
// where its report was requested.
bool asks_platform(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return n == "xcode" || n.starts_with("rust-target-"); });
}

}  // namespace detail_capability_probe

std::string capability_probe(std::string_view name) {
  using namespace detail_capability_probe;
  if (auto triple = config::strip_rust_target_prefix(name)) return rust_target_probe(*triple);
  if (name == "docker") return "docker info >/dev/null 2>&1";
  if (name == "docker-compose")
    return "docker compose version >/dev/null 2>&1 || docker-compose version >/dev/null 2>&1";
  if (name == "docker-buildx" || name == "buildx") return "docker buildx version >/dev/null 2>&1";
  if (name == "python3-venv") return "python3 -c 'import venv, ensurepip' >/dev/null 2>&1";
  // Not a property of the machine, so the test passes everywhere; the record side grants the name
  // in grant_git_history.
  if (name == "git-history") return "true";
  if (name == "xcode") return "xcode-select -p >/dev/null 2>&1 && command -v cc >/dev/null 2>&1";
  if (name == "gpu") return "nvidia-smi -L >/dev/null 2>&1";
  if (name == "kvm") return "[ -r /dev/kvm ] && [ -w /dev/kvm ]";
  // This name and os-windows must be matched before the general "os-" case, since uname prints
  // "Darwin" or a MINGW-like name and never those words.
  if (name == "os-macos") return "[ \"$(uname -s)\" = Darwin ]";
  if (name == "os-windows")
    return "case \"$(uname -s)\" in MINGW*|MSYS*|CYGWIN*|Windows*) true;; *) false;; esac";
  if (name.starts_with("os-"))
    return fmt::format("[ \"$(uname -s | tr '[:upper:]' '[:lower:]')\" = {} ]", shell_quote(name.substr(3)));
  if (name.starts_with("arch-")) {
    const std::string_view x = name.substr(5);
    // Machines differ in how they name one architecture, so either spelling passes: "arch-aarch64"
    // also accepts "arm64". The suffix is added unquoted because its "|" must act as a pattern
    // separator.
    const std::string_view alt = x == "x86_64" ? "|amd64" : x == "aarch64" ? "|arm64" : "";
    return fmt::format("case \"$(uname -m)\" in {}{}) true;; *) false;; esac", shell_quote(x), alt);
  }
  std::string probe = fmt::format("command -v -- {} >/dev/null 2>&1", shell_quote(name));
  // A name ending in digits may also be met by the unversioned command at that major version.
  // "gcc-12" splits into "gcc" and "12", and passes when the first number in `gcc --version` is
  // 12.
  size_t digits = name.size();
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
  if (digits < name.size()) {
    std::string_view p = name.substr(0, digits);
    while (p.ends_with('-')) p.remove_suffix(1);
    if (config::is_plain_name(p)) {
      const std::string qp = shell_quote(p);
      probe += fmt::format(
          " || {{ command -v -- {0} >/dev/null 2>&1 && [ \"$({0} --version 2>&1 | grep -oE '[0-9]+' | head -n 1)\" = "
          "{1} ]; }}",
          qp, shell_quote(name.substr(digits)));
    }
  }
  return probe;
}

std::string capability_probe_script(const std::vector<std::string>& names) {
  using namespace detail_capability_probe;
  std::string s;
  // The platform report goes first, so its relaxed error setting covers the tests too.
  if (asks_platform(names)) s += kPlatformReport;
  // Only plain names reach the script: a name is written into it as it
  // stands, so one that is not plain is never asked (and reads as absent).
  for (const std::string& n : names)
    if (config::is_plain_name(n))
      s += fmt::format("if {}; then echo \"halvorix-has {} yes\"; else echo \"halvorix-has {} no\"; fi\n",
                       capability_probe(n), n, n);
  return s;
}

// Lines with neither prefix are ignored, so other output may be mixed in. A repeated fact or
// answer replaces the earlier one.
Result<ProbeAnswers> read_probe_output(std::string_view backend, std::string_view output,
                                       const std::vector<std::string>& names) {
  using namespace detail_capability_probe;
  ProbeAnswers out;
  Platform platform;
  for (std::string_view line : core::output_lines(output, true)) {
    if (line.starts_with("halvorix-fact ")) {
      std::string_view rest = line.substr(14);
      const size_t space = rest.find(' ');
      const std::string_view key = rest.substr(0, space);
      // A fact with nothing after its key has no space once trimmed, and reads as an empty value.
      const std::string value(space == std::string_view::npos ? std::string_view() : base::trim_unicode_space(rest.substr(space + 1)));
      if (key == "os") platform.os = value;
      else if (key == "host") platform.host = value;
      else if (key == "xcode") platform.xcode = value;
      else if (key == "arch") platform.arch = value == "arm64" ? "aarch64" : value == "amd64" ? "x86_64" : value;
      else if (key == "targets") {
        platform.targets.clear();
        for (std::string_view t : base::unicode_words(value)) platform.targets.emplace_back(t);
      } else if (key == "cores") platform.cores = read_u32(value).value_or(0);
      else if (key == "free_cores") platform.free_cores = read_u32(value).value_or(0);
      else if (key == "mem") platform.mem_bytes = read_u64(value).value_or(0);
    } else if (line.starts_with("halvorix-has ")) {
      const auto words = base::unicode_words(line.substr(13));
      if (words.size() >= 2) out.has.insert_or_assign(std::string(words[0]), words[1] == "yes");
    }
  }
  std::vector<std::string> unanswered;
  // A name that is not plain was never put in the script, so it is answered "no" here; a plain one
  // without an answer fails the whole read, so that silence is not stored as absence.
  for (const std::string& n : names)
    if (!config::is_plain_name(n)) out.has.insert_or_assign(n, false);
    else if (!out.has.contains(n)) unanswered.push_back(n);
  if (!unanswered.empty()) {
    std::vector<std::string_view> lines = core::output_lines(output, true);
    // The error quotes at most the last five lines: of 12 lines it starts at index 7.
    const size_t from = lines.size() > 5 ? lines.size() - 5 : 0;
    std::vector<std::string> last(lines.begin() + static_cast<long>(from), lines.end());
    return fail("probing {}: no answer for {} (its output: {})", backend, core::joined(unanswered, ", "),
                last.empty() ? std::string("none") : core::joined(last, " / "));
  }
  if (asks_platform(names)) out.platform = std::move(platform);
  return out;
}

Result<ProbeAnswers> probe_capabilities(ComputeBackend& backend, RunRequest place,
                                        const std::vector<std::string>& names, uint64_t limit_secs) {
  const std::string name = backend.profile().name;
  place.script = capability_probe_script(names);
  // `place` is a copy, so the caller's request keeps its script, environment and limit.
  place.env.clear();
  place.limit_secs = limit_secs;
  HX_ASSIGN(RunResult ran, backend.run(place));
  // Absent tools do not cause a failing status, so one means that the script itself broke or was
  // stopped, and its output becomes the error text.
  if (!(ran.exited && ran.code == 0)) return fail("probing {}: {}", name, base::trim_unicode_space(ran.output));
  return read_probe_output(name, ran.output, names);
}

// The spelling and order of these lines feed the environment digest. Changing either gives each
// backend a new digest, and records stored under the old one are then discarded.
std::string declared_environment(const config::Backend& entry, const std::map<std::string, std::string>& job_env) {
  std::vector<std::string> lines;
  std::string_view kind;
  switch (entry.kind) {
    case config::Kind::local: kind = "Local"; break;
    case config::Kind::ssh: kind = "Ssh"; break;
    case config::Kind::brindlow: kind = "Brindlow"; break;
    case config::Kind::host: kind = "Host"; break;
    case config::Kind::ec2: kind = "Machines(Ec2)"; break;
  }
  lines.push_back(fmt::format("kind {}", kind));
  // Size is part of the environment only for ephemeral backends, so resizing any other kind keeps
  // its record.
  if (backend_profile("", entry).ephemeral) lines.push_back(fmt::format("size {}", config::backend_size(entry)));
  if (entry.provider) {
    if (entry.provider->ami) lines.push_back(fmt::format("image {}", *entry.provider->ami));
    if (entry.provider->launch_template) lines.push_back(fmt::format("launch-template {}", *entry.provider->launch_template));
  }
  for (const std::string& p : entry.path) lines.push_back(fmt::format("path {}", p));
  for (const auto& [k, v] : entry.env) lines.push_back(fmt::format("backend-env {}={}", k, v));
  // The fetch text goes in as a hash, which keeps a tool on one line whatever the text holds,
  // while a change to it still changes the result.
  for (const auto& [name, t] : entry.tools)
    lines.push_back(fmt::format("tool {} key={} env={} path={} fetch={}", name, t.key, t.env, t.path, base::sha256_hex(t.fetch)));
  for (const auto& [name, b] : entry.binaries) {
    // Hex case carries no meaning, so a digest rewritten in capitals does not alter the
    // environment.
    std::string sha = b.sha256;
    std::transform(sha.begin(), sha.end(), sha.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    lines.push_back(fmt::format("binary {} sha256={} path={}", name, sha, b.path.value_or(name)));
  }
  // Halvorix's own variables are left out, and so are those a tool entry names, whose names
  // already stand in the tool lines.
  for (const auto& [k, v] : job_env) {
    if (k == "HALVORIX" || k.starts_with("HALVORIX_")) continue;
    if (std::any_of(entry.tools.begin(), entry.tools.end(), [&](const auto& t) { return t.second.env == k; })) continue;
    lines.push_back(fmt::format("env {}={}", k, v));
  }
  return core::joined(lines, "\n");
}

std::string environment_digest(const config::Backend& entry) { return base::sha256_hex(declared_environment(entry)); }

Result<Probed> write_capabilities(const seam::TenantStore& store, std::string_view backend, std::string_view env,
                                  const ProbeAnswers& answers, uint64_t now) {
  // Held over the read, the change and the write; without it two probes in this process could each
  // write back a record lacking the other's answers. It does not cover other processes.
  auto held = detail_capability_probe::record_lock().lock();
  Probed record = read_capabilities(store, backend);
  // Answers taken under other settings say nothing about this environment, so all of them go, also
  // for names not asked about now. Under the same settings those names keep their earlier answers.
  if (record.env != env) {
    record = Probed{};
    record.env = std::string(env);
  }
  record.at = now;
  // A probe that did not ask for the platform leaves the known one in place.
  if (answers.platform) record.platform = answers.platform;
  for (const auto& [name, present] : answers.has) record.has.insert_or_assign(name, present);
  HX_TRY(seam::store_write(store, capabilities_key(backend), base::to_json_pretty(record)));
  return record;
}

Probed grant_git_history(Probed record, const std::vector<std::string>& names) {
  if (std::find(names.begin(), names.end(), "git-history") != names.end()) record.has.insert_or_assign("git-history", true);
  return record;
}

// Returns the record with gaps filled in, plus the list of names whose answers were assumed.
CapabilityView capability_view(const Probed& record, const std::vector<std::string>& names, uint64_t now) {
  const uint64_t window = record.fresh_secs ? record.fresh_secs : 86400;
  // A time of 0 is never fresh. A record dated ahead of `now` counts as age 0, which avoids an
  // unsigned wrap. With a window of 3600, a record from 1000 is fresh at 4599 and stale at 4600.
  const bool fresh = record.at != 0 && (now > record.at ? now - record.at : 0) < window;
  CapabilityView view{record, {}};
  for (const std::string& n : names) {
    if (n == "git-history") continue;
    if (!fresh || !record.has.contains(n)) view.unanswered.push_back(n);
  }
  // Unknown names are taken as present so that missing knowledge alone does not rule a backend
  // out. This also overrides a stale "no".
  for (const std::string& n : view.unanswered) view.record.has.insert_or_assign(n, true);
  return view;
}

// Names only accumulate here, and ones that are not plain are dropped because they could not be
// put in a script.
void want_capabilities(const std::vector<std::string>& names) {
  auto& w = detail_capability_probe::wanted();
  auto held = w.lock.lock();
  for (const std::string& n : names)
    if (config::is_plain_name(n)) w.names.insert(n);
}

std::vector<std::string> wanted_capabilities() {
  auto& w = detail_capability_probe::wanted();
  auto held = w.lock.lock();
  // The copy is made while the lock is held, so callers may use it freely while other threads add
  // names.
  return {w.names.begin(), w.names.end()};
}

std::string observation_script(const std::vector<std::string>& names) {
  constexpr std::string_view kSaid = "halvorix-observed ";
  // Runs a command under a time limit where `timeout` exists; otherwise `shift` drops the seconds
  // and the command runs without a limit.
  std::string s = "mo() { if command -v timeout >/dev/null 2>&1; then timeout \"$@\"; else shift; \"$@\"; fi; }\n";
  for (const std::string& n : names) {
    if (!config::is_plain_name(n)) continue;
    const std::string m = shell_quote(n);
    // Each test gets a bash of its own, so it cannot alter the surrounding shell, and the Rust
    // lists are gathered anew for each target. Input from /dev/null keeps a tool from waiting for
    // input or swallowing the rest of a script fed through stdin.
    s += fmt::format(
        "if mo 10 bash -c {} </dev/null >/dev/null 2>&1; then echo \"{}has {} yes\"; else echo \"{}has {} no\"; fi\n",
        shell_quote(capability_probe(n)), kSaid, n, kSaid, n);
    // Only names that are commands themselves yield a version fact, and only when the first line
    // of their output is not empty.
    s += fmt::format(
        "if command -v -- {} >/dev/null 2>&1; then v=$(mo 5 {} --version 2>/dev/null </dev/null | head -n 1); [ -n "
        "\"$v\" ] && echo \"{}fact {} version $v\"; fi\n",
        m, m, kSaid, n);
  }
  // Git answers "true" or "false"; outside a repository the command fails and the fact reads
  // "unknown".
  s += fmt::format("echo \"{}fact git-shallow $(git rev-parse --is-shallow-repository 2>/dev/null || echo unknown)\"\n",
                   kSaid);
  return s;
}

std::optional<std::string> install_command_in_script(std::string_view script) {
  static constexpr std::array<std::string_view, 7> kInstallers{"apt-get install", "apt install", "yum install",
                                                               "dnf install",     "apk add",     "zypper install",
                                                               "pacman -S"};
  // The earliest line with both "sudo " and an installer decides, and only the installer phrase is
  // returned: "sudo apt install -y jq" gives "apt install". An install without sudo is not
  // reported.
  for (std::string_view line : core::output_lines(script, true)) {
    if (line.find("sudo ") == std::string_view::npos) continue;
    for (std::string_view installer : kInstallers)
      if (line.find(installer) != std::string_view::npos) return std::string(installer);
  }
  return std::nullopt;
}

// A name the record does not mention counts as absent, and an empty list is satisfied by any
// record.
bool provides_all(const Probed& view, const std::vector<std::string>& names) {
  return std::all_of(names.begin(), names.end(), [&](const std::string& n) {
    auto it = view.has.find(n);
    return it != view.has.end() && it->second;
  });
}

std::string platform_summary(const std::optional<Platform>& platform) {
  if (!platform || platform->arch.empty()) return "unknown platform";
  std::string os = platform->os;
  std::transform(os.begin(), os.end(), os.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string text = fmt::format("{} {}", platform->arch, os);
  // Memory is shown in units of 2^30 bytes, rounded: 17179869184 gives "16 GB".
  if (platform->cores != 0 || platform->mem_bytes != 0)
    text += fmt::format(", {} cores, {:.0f} GB", platform->cores,
                        static_cast<double>(platform->mem_bytes) / (1024.0 * 1024.0 * 1024.0));
  std::vector<std::string> targets = platform->targets;
  if (!platform->host.empty() && std::find(targets.begin(), targets.end(), platform->host) == targets.end())
    targets.push_back(platform->host);
  text += fmt::format(", builds for {}", targets.empty() ? std::string("no Rust target") : core::joined(targets, ", "));
  return text;
}

// Suitable backends are returned in name order. The reason is filled in only when names were asked
// for and no backend has them all.
CapabilityPlacement place_by_capabilities(const std::map<std::string, Probed>& records,
                                          const std::vector<std::string>& names) {
  CapabilityPlacement out;
  for (const auto& [name, record] : records)
    if (provides_all(record, names)) out.backends.push_back(name);
  if (names.empty() || !out.backends.empty()) return out;
  // Separates names that no backend has from names that are merely spread out. If one backend has
  // docker and another has gpu, a job needing both finds neither missing and gets the "on one
  // machine" wording.
  auto present_somewhere = [&](const std::string& n) {
    return std::any_of(records.begin(), records.end(), [&](const auto& r) { return provides_all(r.second, {n}); });
  };
  std::vector<std::string> nowhere, targets;
  for (const std::string& n : names) {
    if (present_somewhere(n)) continue;
    nowhere.push_back(n);
    if (auto t = config::strip_rust_target_prefix(n)) targets.push_back(*t);
  }
  std::string text;
  // The advice on adding a target applies only when each missing name is a Rust target; with any
  // other name among them, the general wording lists them all.
  if (!nowhere.empty() && targets.size() == nowhere.size())
    text = fmt::format(
        "not started: no backend can build for {}; add a native backend, or one with `rustup target add {}` and a "
        "cross linker",
        core::joined(targets, ", "), core::joined(targets, " "));
  else if (!nowhere.empty())
    text = fmt::format("not started: needs {}, which no backend has", core::joined(nowhere, ", "));
  else
    text = fmt::format("not started: needs {} on one machine, which no backend has", core::joined(names, ", "));
  // The platform helps to explain a missing build target, so it is shown only when one was asked
  // for.
  const bool any_target = std::any_of(names.begin(), names.end(),
                                      [](const std::string& n) { return config::strip_rust_target_prefix(n).has_value(); });
  std::vector<std::string> details;
  for (const auto& [name, record] : records) {
    std::vector<std::string> lacking;
    for (const std::string& n : names) {
      if (provides_all(record, {n})) continue;
      auto t = config::strip_rust_target_prefix(n);
      lacking.push_back(t ? fmt::format("a way to build for {}", *t) : n);
    }
    details.push_back(fmt::format("{}{} lacks {}", name,
                                  any_target ? fmt::format(" ({})", platform_summary(record.platform)) : std::string(),
                                  core::joined(lacking, ", ")));
  }
  const std::string detail = details.empty() ? std::string("no backend is configured") : core::joined(details, "; ");
  out.reason =
      fmt::format("placement: {} ({}); install it on a backend and Halvorix finds it by itself", text, detail);
  return out;
}

// Unlike the freshness view, a lasting backend is probed here for the names it lacks, while an
// ephemeral one is judged on what is known and never probed.
BackendCapabilities capabilities_for_placement(const seam::TenantStore& store, std::string_view backend,
                                               const config::Backend& entry, bool ephemeral,
                                               const std::vector<std::string>& names, const CapabilityProber& probe,
                                               uint64_t now) {
  const std::string env = environment_digest(entry);
  Probed record = read_capabilities(store, backend);
  // A record under another digest is dropped. An ephemeral backend may keep one with no digest, as
  // happens when it consists only of runner observations merged into an empty record.
  if (record.env != env && !(ephemeral && record.env.empty())) {
    record = Probed{};
    record.env = env;
  }
  // Pinned binaries count as present whatever a probe said. This is applied again after a write,
  // because the record that comes back replaces the one already granted.
  auto granted = [&](Probed r) {
    r = grant_git_history(std::move(r), names);
    for (const auto& [binary, pin] : entry.binaries)
      if (std::find(names.begin(), names.end(), binary) != names.end()) r.has.insert_or_assign(binary, true);
    return r;
  };
  record = granted(std::move(record));
  BackendCapabilities out;
  if (ephemeral) {
    // Noted for later observation, since no probe is run for this backend now.
    want_capabilities(names);
    out.view = capability_view(record, names, now).record;
    return out;
  }
  std::vector<std::string> ask;
  for (const std::string& n : names)
    if (!config::is_plain_name(n)) continue;
    else if (auto it = record.has.find(n); it == record.has.end() || !it->second) ask.push_back(n);
  if (!ask.empty() && probe) {
    auto answers = probe(ask);
    if (!answers) {
      // A failed probe does not stop placement: the earlier record still becomes the view, with
      // the error beside it.
      out.probe_error = std::move(answers.error());
    } else if (auto written = write_capabilities(store, backend, env, *answers, now)) {
      record = granted(std::move(*written));
    } else {
      // The answers stand for this placement though they could not be kept.
      for (const auto& [n, present] : answers->has) record.has.insert_or_assign(n, present);
    }
  }
  out.view = std::move(record);
  return out;
}

}  // namespace halvorix::exec
