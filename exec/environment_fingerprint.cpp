/*
 * Reduces a backend's configuration and the answers of its tools to one digest.
 * environment_fingerprint_at hashes a declared half, made from the entry and the job environment,
 * together with a measured half. On an ephemeral backend that second half is a hash of the files
 * passed in; elsewhere a shell script built from kMeasurementList runs on the backend and its
 * marked output lines become a summary, kept in a process-wide map behind a mutex. The script
 * prints and env_lines looks for the same line prefix, so the two must change together.
 */
#include "exec/environment_fingerprint.hpp"

#include <mutex>

#include <fmt/core.h>

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "core/text_helpers.hpp"
#include "exec/capability_probe.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

namespace detail_environment_fingerprint {

// What the measurement reads: files of the judged tree that choose a
// toolchain version, and commands whose answers are part of the
// environment. None installs anything or prompts (no bare `java`: on some
// systems it offers to install one).
constexpr std::string_view kMeasurementList =
    "# files that choose toolchain versions, and version commands\n"
    "file rust-toolchain.toml\n"
    "file rust-toolchain\n"
    "version RUSTUP_AUTO_INSTALL=0 rustc -vV\n"
    "version RUSTUP_AUTO_INSTALL=0 cargo -V\n"
    "file .tool-versions\n"
    "file .node-version\n"
    "file .nvmrc\n"
    "file .python-version\n"
    "version node --version\n"
    "version python3 --version\n"
    "version GOTOOLCHAIN=local go version\n"
    "version cc --version\n"
    "version git --version\n"
    "version docker --version\n";

constexpr std::string_view kEnvPrefix = "halvorix-env ";
// The age is cut to whole seconds before it is compared, so a reading still serves at 599.9 s and
// is measured again from 600 s on.
constexpr auto kFresh = std::chrono::seconds(599);

// Key digest to the time of measuring and the summary. A stale entry stays until a new measurement
// under the same key replaces it.
struct Cache {
  std::mutex lock;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::string>> entries;
};
// Allocated once and not destroyed, so a thread still running at process exit can use it.
Cache& cache() {
  static auto* c = new Cache();
  return *c;
}

std::string combined(std::string_view declared, std::string_view measured) {
  return base::sha256_hex(fmt::format("{}\n--\n{}", declared, measured));
}

// The command's word: its first token without "=".
std::string command_word(std::string_view command) {
  // For "RUSTUP_AUTO_INSTALL=0 rustc -vV" the first token holds "=" and is passed over, and
  // "rustc" is the answer. The script needs the bare word because `command -v` must not be given
  // the assignment.
  size_t at = 0;
  while (at < command.size()) {
    while (at < command.size() && (command[at] == ' ' || command[at] == '\t')) ++at;
    size_t end = at;
    while (end < command.size() && command[end] != ' ' && command[end] != '\t') ++end;
    std::string_view token = command.substr(at, end - at);
    if (!token.empty() && token.find('=') == std::string_view::npos) return std::string(token);
    at = end;
  }
  return {};
}

}  // namespace detail_environment_fingerprint

std::vector<std::string> fingerprint_files() {
  std::vector<std::string> out;
  for (std::string_view f : keyword_lines(detail_environment_fingerprint::kMeasurementList, "file")) out.emplace_back(f);
  return out;
}

std::string measurement_script(const std::vector<FingerprintFile>& files) {
  using namespace detail_environment_fingerprint;
  // Either failure, of mktemp or of cd, ends the script with 97, so the files below are not
  // written into whatever directory the run started in.
  std::string s = "__d=$(mktemp -d) && cd \"$__d\" || exit 97\n";
  // The files go into the current directory because version managers such as rustup pick a
  // toolchain by the files they find there. No directories are made, so a path must be a plain
  // name, as those in the list are.
  for (const FingerprintFile& f : files)
    s += fmt::format("printf '%s' {} > {}\n", shell_quote(f.contents), shell_quote(f.path));
  s += "echo \"halvorix-env os $(uname -s)\"\n";
  s += "echo \"halvorix-env arch $(uname -m)\"\n";
  // Sourced in a subshell, so that the variables of os-release don't reach the commands that
  // follow.
  s += "if [ -r /etc/os-release ]; then ( . /etc/os-release; echo \"halvorix-env distro ${ID:-} ${VERSION_ID:-}\" ); fi\n";
  s += "if command -v sw_vers >/dev/null 2>&1; then echo \"halvorix-env macos $(sw_vers -productVersion)\"; fi\n";
  s += "echo \"halvorix-env libc $(getconf GNU_LIBC_VERSION 2>/dev/null || true)\"\n";
  s += "echo \"halvorix-env cc $( (cc --version 2>&1 || true) | head -n 1)\"\n";
  for (std::string_view command : keyword_lines(kMeasurementList, "version")) {
    const std::string w = shell_quote(command_word(command));
    // A missing tool reports "none" and a failing one is covered by `|| true`, so neither spoils
    // the measurement. Doubled braces are fmt's escape for single ones in the shell text.
    s += fmt::format(
        "if command -v {0} >/dev/null 2>&1; then {{ {1} 2>&1 || true; }} | while IFS= read -r __l; do echo "
        "\"halvorix-env \"{0}\" $__l\"; done; else echo \"halvorix-env \"{0}\" none\"; fi\n",
        w, command);
  }
  // Leaves the directory before removing it. This is the last command, so its status becomes the
  // script's exit code.
  s += "cd / && rm -rf \"$__d\"\n";
  return s;
}

std::string env_summary(std::string_view output) {
  std::string out;
  // A flag and not out.empty(), since the first line may itself be empty and must still be
  // followed by its separator.
  bool first = true;
  for (std::string_view line : env_lines(output)) {
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

std::string image_line(std::string_view image) {
  // fmt halves the braces, which leaves docker the template fields {{.Id}} and {{.RepoDigests}}.
  // When the inspect fails, `&&` keeps the line from being printed at all.
  return fmt::format(
      "__i=$(docker image inspect --format '{{{{.Id}}}} {{{{range .RepoDigests}}}}{{{{.}}}} {{{{end}}}}' {}) && echo "
      "\"halvorix-env image $__i\"\n",
      shell_quote(image));
}

Result<std::string> environment_fingerprint(ComputeBackend& backend, const RunRequest& place, std::string_view name,
                                            const config::Backend& entry, const std::vector<FingerprintFile>& files,
                                            const std::map<std::string, std::string>& job_env,
                                            std::chrono::nanoseconds limit) {
  return environment_fingerprint_at(backend, place, name, entry, files, job_env, limit, std::chrono::steady_clock::now());
}

Result<std::string> environment_fingerprint_at(ComputeBackend& backend, const RunRequest& place, std::string_view name,
                                               const config::Backend& entry, const std::vector<FingerprintFile>& files,
                                               const std::map<std::string, std::string>& job_env,
                                               std::chrono::nanoseconds limit, std::chrono::steady_clock::time_point now) {
  using namespace detail_environment_fingerprint;
  const std::string declared = declared_environment(entry, job_env);
  if (backend_profile(name, entry).ephemeral) {
    // Paths and contents are set apart by NUL bytes so that text can't slide from one into the
    // next unnoticed. The order of the files counts: the same files in another order give another
    // digest.
    std::string all;
    for (size_t i = 0; i < files.size(); ++i) {
      if (i) all += '\0';
      all += files[i].path;
      all += '\0';
      all += files[i].contents;
    }
    return combined(declared, base::sha256_hex(all));
  }
  const std::string script = measurement_script(files);
  // File contents are pasted into the script, so an edited toolchain file changes the key and
  // misses the cache.
  std::string keyed(name);
  keyed += '\0';
  keyed += declared;
  keyed += '\0';
  keyed += script;
  const std::string key = base::sha256_hex(keyed);
  {
    Cache& c = cache();
    std::lock_guard held(c.lock);
    if (auto it = c.entries.find(key);
        it != c.entries.end() &&
        std::chrono::duration_cast<std::chrono::seconds>(now - it->second.first) <= kFresh)
      return combined(declared, it->second.second);
  }
  RunRequest run = place;
  run.script = script;
  run.env.assign(job_env.begin(), job_env.end());
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  // Limits of 1 to 119 s are kept and all others become 120: 45 s stays 45, 300 s becomes 120.
  run.limit_secs = secs > 0 && secs < 120 ? static_cast<uint64_t>(secs) : 120;
  HX_ASSIGN(RunResult ran, backend.run(run));
  const std::string summary = env_summary(ran.output);
  // Only a complete reading is stored; after a failure the next call measures again. The lock is
  // not held during the run, so two callers may measure at once, and the later one's summary
  // stays.
  if (ran.exited && ran.code == 0 && !summary.empty()) {
    Cache& c = cache();
    std::lock_guard held(c.lock);
    c.entries.insert_or_assign(key, std::make_pair(now, summary));
    return combined(declared, summary);
  }
  std::vector<std::string> tail;
  for (std::string_view l : last_lines(ran.output, 3)) tail.emplace_back(l);
  return fail("measuring the environment on {}: {}", name, core::joined(tail, " / "));
}

std::vector<std::string_view> env_lines(std::string_view text) {
  std::vector<std::string_view> out;
  // The prefix must stand at the very start of the line; unlike keyword_lines, nothing is trimmed
  // first.
  for (std::string_view line : core::output_lines(text, true))
    if (line.starts_with(detail_environment_fingerprint::kEnvPrefix))
      out.push_back(line.substr(detail_environment_fingerprint::kEnvPrefix.size()));
  return out;
}

std::vector<std::string_view> last_lines(std::string_view text, size_t n) {
  std::vector<std::string_view> lines = core::output_lines(text, true);
  std::vector<std::string_view> out;
  // Counts from size down to 1 and indexes i - 1, so the unsigned index can't wrap on empty text.
  // With fewer than n lines, all are returned.
  for (size_t i = lines.size(); i > 0 && out.size() < n; --i) out.push_back(lines[i - 1]);
  return out;
}

std::vector<std::string_view> keyword_lines(std::string_view text, std::string_view keyword) {
  std::vector<std::string_view> out;
  for (std::string_view line : core::output_lines(text, true)) {
    std::string_view t = base::trim_unicode_space(line);
    // The length is tested before the character after the keyword is read. That character must be
    // a space, so "versions x" doesn't match "version".
    if (!t.starts_with(keyword) || t.size() <= keyword.size() || t[keyword.size()] != ' ') continue;
    std::string_view rest = base::trim_unicode_space(t.substr(keyword.size() + 1));
    if (!rest.empty()) out.push_back(rest);
  }
  return out;
}

std::vector<std::string_view> lines_without_prepare_marker(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : core::output_lines(text, true))
    if (!base::trim_unicode_space(line).starts_with("halvorix-prepare-failed: ")) out.push_back(line);
  return out;
}

}  // namespace halvorix::exec
