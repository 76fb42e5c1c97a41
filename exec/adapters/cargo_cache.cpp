/*
 * Decides whether a shell script makes cargo build something, and turns a tree's files, the
 * variables and the machine's toolchain into the keys and slot of its cache. The inputs method
 * sorts the files into settings and manifests, and build_env picks the variables that matter; keys
 * or keys_on_machine then hash the settings, variables and toolchain into a family key and the
 * manifests into a files key. Scripts are split into commands and words by the shell_quote
 * helpers, while the text of the restore, save and promote scripts comes from cache_scripts. The
 * methods keep no state between calls, so what one returns must be handed to the next by the
 * caller.
 */
#include "exec/adapters/cargo_cache.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "core/text_helpers.hpp"
#include "exec/adapters/cache_scripts.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

namespace detail_cargo_cache {

// Subcommands for which uses() answers false. The list names what does not build, so a subcommand
// that is not here, an alias or a plugin included, counts as a build.
constexpr std::array<std::string_view, 29> kNoBuild{
    "fmt",    "metadata", "tree",     "version",  "--version", "-V",     "locate-project", "pkgid",
    "search", "login",    "logout",   "owner",    "yank",      "update", "generate-lockfile", "fetch",
    "vendor", "deny",     "audit",    "outdated", "machete",   "sort",   "help",           "new",
    "init",   "add",      "remove",   "verify-project", "read-manifest"};

// Each of these starts with RUST or CARGO and would match the prefixes of affects_cargo_build.
// They change logging, test running or display, so letting them through would split the cache for
// nothing.
constexpr std::array<std::string_view, 11> kNeverBuild{
    "RUST_LOG",          "RUST_BACKTRACE",     "RUST_MIN_STACK",         "RUST_TEST_THREADS",
    "CARGO_TERM_COLOR",  "CARGO_TERM_QUIET",   "CARGO_TERM_VERBOSE",     "CARGO_TERM_UNICODE",
    "CARGO_TERM_HYPERLINKS", "CARGO_TERM_PROGRESS_WHEN", "CARGO_TERM_PROGRESS_WIDTH"};

// Each fact is printed behind the same marker, so toolchain_text can tell it from other output. A
// failing rustc ends the probe with status 1 before any marked line is printed. The os-release
// file is sourced in a subshell, which keeps its variables out of the rest of the script.
constexpr std::string_view kProbe =
    "__r=$(rustc -vV 2>&1) || exit 1\n"
    "echo \"$__r\" | while IFS= read -r __l; do echo \"halvorix-env rustc $__l\"; done\n"
    "echo \"halvorix-env os $(uname -s)\"\n"
    "echo \"halvorix-env arch $(uname -m)\"\n"
    "if [ -r /etc/os-release ]; then ( . /etc/os-release; echo \"halvorix-env distro ${ID:-} ${VERSION_ID:-}\" ); fi\n"
    "if command -v sw_vers >/dev/null 2>&1; then echo \"halvorix-env macos $(sw_vers -productVersion)\"; fi\n"
    "echo \"halvorix-env libc $(getconf GNU_LIBC_VERSION 2>/dev/null || true)\"\n"
    "echo \"halvorix-env cc $( (cc --version 2>&1 || true) | head -n 1)\"\n";

// Unix socket paths have a small fixed limit, about a hundred bytes. A checkout path that makes
// the name 100 characters or longer, or a tree where .git is not a directory, therefore gets a
// short name under HOME made from the checksum of the working directory. A leftover socket is
// removed because binding to an existing path fails; the -L test also catches a dangling link,
// which -e does not see.
constexpr std::string_view kSccacheSocket =
    "__s=\"$PWD/.git/halvorix-cache.sock\"\n"
    "if [ ! -d .git ] || [ ${#__s} -ge 100 ]; then __s=\"$HOME/.halvorix-cache/$(printf %s \"$PWD\" | cksum | cut "
    "-d' ' -f1).sock\"; [ -d \"$HOME/.halvorix-cache\" ] || mkdir -p \"$HOME/.halvorix-cache\"; fi\n"
    "if [ -e \"$__s\" ] || [ -L \"$__s\" ]; then rm -f \"$__s\"; fi; export SCCACHE_SERVER_UDS=\"$__s\"; unset __s\n";

// Must stay equal to the marker that kProbe echoes, with its trailing space. If the two differ,
// toolchain_text finds no marked line and falls back to the raw output.
constexpr std::string_view kEnvPrefix = "halvorix-env ";

template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Only ASCII letters, digits, '-' and '_' pass, and an empty name does not. Names that fail are
// dropped by collect_packages, so they never reach own_packages.
bool package_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// Reads line by line and is not a TOML parser: it takes a name key only when it stands on its own
// line below a [package] header. Names are appended as found, duplicates included; inputs() sorts
// and thins them later.
void collect_packages(std::string_view manifest, std::vector<std::string>& names) {
  bool in_package = false;
  for (std::string_view raw : core::output_lines(manifest, true)) {
    const std::string_view line = base::trim_unicode_space(raw);
    if (line.starts_with('[')) {
      // Any other header, such as [[bin]] or [package.metadata], turns the flag off, so the name
      // of a binary is not taken for the package's. The cut at '#' lets a header with a trailing
      // comment still match.
      in_package = base::trim_unicode_space(line.substr(0, line.find('#'))) == "[package]";
      continue;
    }
    if (!in_package) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || base::trim_unicode_space(line.substr(0, eq)) != "name") continue;
    const std::string_view value = base::trim_unicode_space(line.substr(eq + 1));
    std::string_view name;
    if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
      // The closing quote must be of the opening kind. For "my-lib" # x the quote is found at 7,
      // and substr(1, 6) gives my-lib. With no closing quote the whole rest is taken and
      // package_name_ok decides.
      const size_t close = value.find(value[0], 1);
      name = value.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    } else {
      name = base::trim_unicode_space(value.substr(0, value.find('#')));
    }
    if (package_name_ok(name)) names.emplace_back(name);
  }
}

// A decimal number, all of the text.
std::optional<double> decimal(std::string_view s) {
  // from_chars would also accept a minus sign, inf and nan; the test of the first character shuts
  // these out.
  if (s.empty() || !((s[0] >= '0' && s[0] <= '9') || s[0] == '.')) return std::nullopt;
  double v = 0;
  // The fixed format has no exponent, so 1e5 stops at the e and fails the check that the whole
  // text was read.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// One number with a one-letter unit, in seconds: 2m gives 120 and 0.35s gives 0.35. A text like
// 350ms is refused, because its last letter is s and 350m is not a number.
std::optional<double> time_piece(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  double unit = 0;
  switch (piece.back()) {
    case 'h': unit = 3600; break;
    case 'm': unit = 60; break;
    case 's': unit = 1; break;
    default: return std::nullopt;
  }
  const auto n = decimal(piece.substr(0, piece.size() - 1));
  if (!n) return std::nullopt;
  return *n * unit;
}

std::string strip_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return std::string(s);
}

// A leading '-' is refused, so an alias name can't look like an option.
bool is_plain_name(std::string_view s) {
  if (s.empty() || s[0] == '-') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '.' || c == '_'))
      return false;
  return true;
}

// Handles both ways to declare an alias: a key in the [alias] table, and a dotted alias.NAME key
// above the first header. Only names are gathered, once each; what an alias expands to is not
// looked at.
std::vector<std::string> aliases_of(std::string_view file) {
  std::vector<std::string> names;
  // Unset means that no header has been seen yet, which is the only place where a dotted alias key
  // counts.
  std::optional<std::string> section;
  for (std::string_view raw : core::output_lines(file, true)) {
    const std::string_view line = base::trim_unicode_space(raw);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with('[')) {
      std::string_view rest = line;
      while (rest.starts_with('[')) rest.remove_prefix(1);
      // Leading brackets are all removed and the text is cut at the first ']', so [alias] and
      // [[alias]] both give alias.
      section = std::string(base::trim_unicode_space(rest.substr(0, rest.find(']'))));
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = base::trim_unicode_space(line.substr(0, eq));
    std::string name;
    if (section && *section == "alias") name = strip_quotes(key);
    else if (!section && key.starts_with("alias.")) name = strip_quotes(base::trim_unicode_space(key.substr(6)));
    else continue;
    if (is_plain_name(name) && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

// Keeps only the marked lines, without the marker and joined by newlines: halvorix-env os Linux
// becomes os Linux. Noise around the probe thus does not change the key.
std::string toolchain_text(std::string_view probe_output) {
  std::string out;
  bool any = false;
  for (std::string_view line : core::output_lines(probe_output, true)) {
    if (!line.starts_with(kEnvPrefix)) continue;
    if (any) out += "\n";
    out += base::trim_unicode_space_end(line.substr(kEnvPrefix.size()));
    any = true;
  }
  // With no marked line, as when rustc failed, the trimmed raw output stands in for the toolchain.
  if (!any) return std::string(base::trim_unicode_space(probe_output));
  return out;
}

// The texts behind the family key: toolchain, settings files, then variables. The words toolchain
// and env mark where a group starts. Their order is part of the key, so changing it gives every
// cache a new family. A variable called image is left out here, though slot_of would count it.
std::vector<std::string> family_texts(std::string_view toolchain, const EnvMap& build_env, const CacheInputs& in) {
  std::vector<std::string> texts{"toolchain", std::string(toolchain)};
  for (const auto& [path, contents] : in.settings) {
    texts.push_back(path);
    texts.push_back(contents);
  }
  texts.emplace_back("env");
  for (const auto& [name, value] : build_env)
    if (name != "image") texts.push_back(name + "=" + value);
  return texts;
}

std::string files_key(const CacheInputs& in) {
  std::vector<std::string> texts{"manifests"};
  for (const auto& [path, contents] : in.manifests) {
    texts.push_back(path);
    texts.push_back(contents);
  }
  return hash_texts(texts, 32);
}

}  // namespace detail_cargo_cache

bool affects_cargo_build(std::string_view name) {
  namespace d = detail_cargo_cache;
  // The exclusions must come first, since the prefixes below would accept them. After that, LD
  // matches only as a whole name, so LD_LIBRARY_PATH does not count, while CC is also a prefix and
  // takes in names such as CC_wasm32.
  if (d::listed(d::kNeverBuild, name)) return false;
  for (std::string_view exact : {"AR", "LD", "CC", "LDFLAGS", "SDKROOT", "PKG_CONFIG_PATH"})
    if (name == exact) return true;
  for (std::string_view prefix : {"CARGO", "RUST", "CC", "CFLAGS", "CXX", "CMAKE"})
    if (name.starts_with(prefix)) return true;
  return false;
}

std::vector<std::string> cargo_subcommands(std::string_view script) {
  std::vector<std::string> subs;
  for (const std::string& command : split_commands(script)) {
    const std::vector<std::string> w = split_words(command);
    size_t i = 0;
    // Peels off what may stand before the program, round after round because it can nest. In env
    // A=1 nice -n 5 cargo test, the first round takes env, the second A=1, nice, -n and 5, and the
    // third stops at cargo.
    for (;;) {
      while (i < w.size() && parse_assignment(w[i])) ++i;
      if (i >= w.size()) break;
      if (w[i] == "exec" || w[i] == "command") {
        ++i;
        continue;
      }
      if (w[i] == "env" || w[i] == "time" || w[i] == "nice") {
        const std::string wrapper = w[i++];
        while (i < w.size() && !w[i].empty() && w[i].starts_with('-')) {
          const std::string& opt = w[i++];
          // These options take the next word as their value. Without the extra step, the 5 of nice
          // -n 5 would be read as the program.
          const bool takes_value = (wrapper == "env" && (opt == "-u" || opt == "-C" || opt == "-S")) ||
                                   (wrapper == "nice" && opt == "-n") ||
                                   (wrapper == "time" && (opt == "-o" || opt == "-f"));
          if (takes_value && i < w.size()) ++i;
        }
        continue;
      }
      break;
    }
    if (i >= w.size()) continue;
    // A path ending in /cargo counts too, but a separate program such as cargo-nextest does not.
    if (w[i] != "cargo" && !w[i].ends_with("/cargo")) continue;
    ++i;
    std::string sub;
    // Skips the toolchain word and the global options to reach the subcommand: cargo +nightly
    // --color always build gives build.
    while (i < w.size()) {
      const std::string& word = w[i];
      if (word.empty()) break;
      if (word.starts_with('+')) {
        ++i;
      } else if (word == "-V") {
        sub = word;
        break;
      } else if (word == "-Z" || word == "-C" || word == "--config" || word == "--explain" || word == "--color") {
        // The index may pass the end when the value is missing; the loop condition then stops and
        // the subcommand stays empty.
        i += 2;
      } else if (word.starts_with('-')) {
        ++i;
      } else {
        sub = word;
        break;
      }
    }
    subs.push_back(std::move(sub));
  }
  return subs;
}

std::vector<std::string> cargo_alias_names(const FileReader& read) {
  std::vector<std::string> names;
  for (std::string_view path : {".cargo/config.toml", ".cargo/config"}) {
    const std::optional<std::string> file = read(path);
    if (!file) continue;
    for (std::string& n : detail_cargo_cache::aliases_of(*file))
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  }
  return names;
}

// Files under other names are ignored, and one that can't be read is left out without an error.
// Which map a file lands in decides which key it changes: settings change the family key,
// manifests the files key.
std::optional<CacheInputs> CargoCache::inputs(const std::vector<std::string>& paths, const FileReader& read) const {
  CacheInputs in;
  for (const std::string& path : paths) {
    const std::string_view b = base_name(path);
    std::map<std::string, std::string>* into = nullptr;
    if (b == "rust-toolchain.toml" || b == "rust-toolchain" || path.ends_with(".cargo/config") ||
        path.ends_with(".cargo/config.toml"))
      into = &in.settings;
    else if (b == "Cargo.toml" || b == "Cargo.lock")
      into = &in.manifests;
    else
      continue;
    std::optional<std::string> bytes = read(path);
    if (!bytes) continue;
    (*into)[path] = std::move(*bytes);
  }
  bool manifest = false;
  for (const auto& [path, contents] : in.manifests)
    if (path.ends_with("Cargo.toml")) {
      manifest = true;
      detail_cargo_cache::collect_packages(contents, in.own_packages);
    }
  // A lock file alone is not enough; without a readable Cargo.toml there is nothing to cache.
  if (!manifest) return std::nullopt;
  // std::unique removes only neighbouring duplicates, so the sort must come first. It also makes
  // the list independent of the order of the paths.
  std::sort(in.own_packages.begin(), in.own_packages.end());
  in.own_packages.erase(std::unique(in.own_packages.begin(), in.own_packages.end()), in.own_packages.end());
  return in;
}

bool CargoCache::uses(std::string_view script) const {
  for (const std::string& sub : cargo_subcommands(script))
    if (!sub.empty() && !detail_cargo_cache::listed(detail_cargo_cache::kNoBuild, sub)) return true;
  return false;
}

// Starts from the given environment and lets assignments in the script replace its values, the
// last one winning. An assignment in front of a single command counts for the whole script.
EnvMap CargoCache::build_env(std::string_view script, const EnvMap& env) const {
  EnvMap out;
  for (const auto& [name, value] : env)
    if (affects_cargo_build(name)) out[name] = value;
  for (const std::string& command : split_commands(script)) {
    const std::vector<std::string> w = split_words(command);
    size_t i = 0;
    if (i < w.size() && w[i] == "export") ++i;
    if (i < w.size() && w[i] == "env") ++i;
    for (; i < w.size(); ++i) {
      auto a = parse_assignment(w[i]);
      // Stops at the first word that is no assignment, so NAME=VALUE arguments after the program
      // are not taken for variables.
      if (!a) break;
      if (affects_cargo_build(a->first)) out[a->first] = a->second;
    }
  }
  return out;
}

// Presence alone decides; a variable set to an empty value still counts as an override.
bool CargoCache::target_dir_overridden(const EnvMap& env) const {
  return env.contains("CARGO_TARGET_DIR") || env.contains("CARGO_BUILD_TARGET_DIR");
}

std::string CargoCache::slot_of(const EnvMap& build_env) const {
  std::vector<std::string> texts;
  for (const auto& [name, value] : build_env) texts.push_back(name + "=" + value);
  return hash_texts(texts, 16);
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const std::string& CargoCache::probe_script() const {
  static const std::string probe(detail_cargo_cache::kProbe);
  return probe;
}

CacheKeys CargoCache::keys(std::string_view probe_output, const EnvMap& build_env, const CacheInputs& inputs) const {
  namespace d = detail_cargo_cache;
  return CacheKeys{hash_texts(d::family_texts(d::toolchain_text(probe_output), build_env, inputs), 32),
                   d::files_key(inputs)};
}

// The family key returned here is a shell expression, not a hash: it gets its value when a script
// expands it on the machine. It hashes other text than keys() does, so the two methods give
// different family keys for the same inputs and must not be mixed for one store.
CacheKeys CargoCache::keys_on_machine(const EnvMap& build_env, const CacheInputs& inputs) const {
  namespace d = detail_cargo_cache;
  // The toolchain text is left empty because it is not known yet; the probe's output is hashed
  // after this value instead.
  const std::string k = hash_texts(d::family_texts("", build_env, inputs), 64);
  const std::string command = fmt::format("printf %s {}; {}", k, probe_script());
  // Quoting makes the command a single word for sh -c, so its own substitutions run in the inner
  // shell. The doubled braces are fmt's escapes for a shell group, which falls back to shasum
  // where sha256sum is missing.
  return CacheKeys{fmt::format("$(sh -c {} 2>/dev/null | {{ sha256sum 2>/dev/null || shasum -a 256; }} | cut -c1-32)",
                               shell_quote(command)),
                   d::files_key(inputs)};
}

std::string CargoCache::restore_script(std::string_view slot, const std::optional<CacheStore>& store,
                                       const std::optional<CacheKeys>& keys) const {
  return cargo_restore_script(slot, store, keys);
}

std::string CargoCache::save_script(std::string_view slot, const CacheStore& store, const CacheKeys& keys,
                                    const std::vector<std::string>& own_packages) const {
  return cargo_save_script(slot, store, keys, own_packages);
}

std::string CargoCache::promote_script(const std::vector<CacheStore>& sources, const CacheStore& target) const {
  return cargo_promote_script(sources, target);
}

// Adds up the times of the Finished lines, so a log of several cargo runs gives their sum. A line
// ending in 1m 02s adds 62.
double CargoCache::compile_secs(std::string_view log) const {
  double total = 0;
  for (std::string_view raw : core::output_lines(log, true)) {
    const std::string_view line = base::trim_unicode_space(raw);
    if (!line.starts_with("Finished ")) continue;
    const size_t in = line.find(" in ");
    if (in == std::string_view::npos) continue;
    const auto pieces = base::unicode_words(line.substr(in + 4));
    double secs = 0;
    // A line counts only if each piece after " in " parses; otherwise it adds nothing, not even
    // the pieces already read.
    bool whole = !pieces.empty();
    for (std::string_view p : pieces) {
      const auto v = detail_cargo_cache::time_piece(p);
      if (!v) {
        whole = false;
        break;
      }
      secs += *v;
    }
    if (whole) total += secs;
  }
  return total;
}

uint32_t CargoCache::deps_built(std::string_view log) const {
  uint32_t n = 0;
  for (std::string_view raw : core::output_lines(log, true)) {
    const std::string_view line = base::trim_unicode_space_start(raw);
    if (!(line.starts_with("Compiling ") || line.starts_with("Checking ") || line.starts_with("Documenting ")))
      continue;
    // Cargo prints the source path behind a package that comes from a local directory. Those lines
    // are skipped, so serde v1.0.0 counts while app v0.1.0 (/work/app) does not.
    if (line.find(" (/") != std::string_view::npos || line.find(" (file://") != std::string_view::npos) continue;
    ++n;
  }
  return n;
}

NameValues CargoCache::lane_env(uint32_t lanes) const {
  const std::string n = fmt::format("{}", lanes);
  return {{"CARGO_BUILD_JOBS", n}, {"NEXTEST_TEST_THREADS", n}};
}

const std::string& CargoCache::sccache_socket_script() const {
  static const std::string script(detail_cargo_cache::kSccacheSocket);
  return script;
}

}  // namespace halvorix::exec
