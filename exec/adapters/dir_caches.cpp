/*
 * Implements the directory caches by calling the function pointers and lists of one table row, so
 * a new ecosystem mostly means a new row and its small functions. For a tree, inputs() sorts the
 * paths with the row's two file tests, and keys() hashes the settings with host and version into
 * the family key and the lock files into the files key. For a script, uses() looks for the row's
 * programs. The shell text for restoring and saving comes from cache_scripts, and dir_env_exports
 * writes the lines that point a tool at its directory.
 */
#include "exec/adapters/dir_caches.hpp"

#include <array>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "exec/adapters/cache_scripts.hpp"

namespace halvorix::exec {

namespace detail_dir_caches {

// Compares only the last part of the path, so a matching file in any subdirectory counts.
bool base_is(std::string_view path, std::initializer_list<std::string_view> names) {
  const std::string_view b = base_name(path);
  for (std::string_view n : names)
    if (b == n) return true;
  return false;
}

// Double quotes rather than single ones, because the values hold $PWD and other expansions that
// the shell must still carry out.
std::string env_quoted(std::string_view value) { return fmt::format("\"{}\"", value); }

// For rows without settings files. SpecDirCache::inputs calls the pointer without a null check, so
// such a row needs a real function.
bool never(std::string_view) { return false; }

bool pnpm_lock(std::string_view p) { return base_is(p, {"pnpm-lock.yaml"}); }
bool npmrc(std::string_view p) { return base_is(p, {".npmrc"}); }
bool npm_lock(std::string_view p) { return base_is(p, {"package-lock.json", "npm-shrinkwrap.json"}); }
bool yarn_lock(std::string_view p) { return base_is(p, {"yarn.lock"}); }
bool yarn_settings(std::string_view p) { return base_is(p, {".npmrc", ".yarnrc", ".yarnrc.yml"}); }
// Besides the fixed names this takes files like requirements-dev.txt; 16 is the length of the
// shortest match, requirements.txt.
bool python_lock(std::string_view p) {
  const std::string_view b = base_name(p);
  return base_is(p, {"poetry.lock", "uv.lock", "Pipfile.lock"}) ||
         (b.starts_with("requirements") && b.ends_with(".txt") && b.size() >= 16);
}
bool python_settings(std::string_view p) { return base_is(p, {"uv.toml", "pip.conf", ".python-version"}); }
bool gomod_lock(std::string_view p) { return base_is(p, {"go.sum"}); }
bool gobuild_lock(std::string_view p) { return base_is(p, {"go.mod", "go.sum", "go.work", "go.work.sum"}); }
// A version catalog matches by its ending, whatever its name, and anything below
// gradle/dependency-locks/ counts as a lock file.
bool gradle_lock(std::string_view p) {
  return base_is(p, {"build.gradle", "build.gradle.kts", "settings.gradle", "settings.gradle.kts",
                     "gradle.properties", "gradle.lockfile"}) ||
         base_name(p).ends_with(".versions.toml") || p.find("gradle/dependency-locks/") != std::string_view::npos;
}
bool gradle_settings(std::string_view p) { return p.ends_with("gradle/wrapper/gradle-wrapper.properties"); }
bool maven_lock(std::string_view p) { return base_is(p, {"pom.xml", "extensions.xml"}); }
// Matches the end of the path with its directory, since a name like jvm.config alone could belong
// to something else.
bool maven_settings(std::string_view p) {
  return p.ends_with(".mvn/wrapper/maven-wrapper.properties") || p.ends_with(".mvn/maven.config") ||
         p.ends_with(".mvn/jvm.config");
}

// One directory under three names, so it does not matter which of them the tool reads.
NameValues pnpm_env(std::string_view d) {
  return {{"pnpm_config_store_dir", env_quoted(d)}, {"npm_config_store_dir", env_quoted(d)}, {"PNPM_STORE_DIR", env_quoted(d)}};
}
NameValues npm_env(std::string_view d) { return {{"npm_config_cache", env_quoted(d)}}; }
NameValues yarn_env(std::string_view d) { return {{"YARN_CACHE_FOLDER", env_quoted(d)}}; }
// Gives each tool its own subdirectory, so their caches don't mix: for the directory $PWD/c, PIP
// yields PIP_CACHE_DIR with the value "$PWD/c/pip".
NameValues python_env(std::string_view d) {
  NameValues out;
  for (std::string_view prefix : {"PIP", "UV", "POETRY"}) {
    std::string sub(prefix);
    // Works only for upper-case ASCII letters; a prefix with a digit or underscore would come out
    // garbled.
    for (char& c : sub) c = static_cast<char>(c - 'A' + 'a');
    out.emplace_back(fmt::format("{}_CACHE_DIR", prefix), env_quoted(fmt::format("{}/{}", d, sub)));
  }
  return out;
}
NameValues gomod_env(std::string_view d) { return {{"GOMODCACHE", env_quoted(d)}}; }
// The user's GOFLAGS are kept: the expansion gives them and a space, or nothing when they are
// unset or empty. The added -count=1 makes go test run the tests instead of reusing cached
// results, while compiled packages still come from the cache.
NameValues gobuild_env(std::string_view d) {
  return {{"GOCACHE", env_quoted(d)}, {"GOFLAGS", env_quoted("${GOFLAGS:+$GOFLAGS }-count=1")}};
}
NameValues gradle_env(std::string_view d) { return {{"GRADLE_USER_HOME", env_quoted(d)}}; }
NameValues maven_env(std::string_view d) {
  // The doubled braces are fmt's escapes, so the shell sees ${MAVEN_OPTS:+$MAVEN_OPTS } and
  // existing options stay in front of the repository setting.
  return {{"MAVEN_OPTS", env_quoted(fmt::format("${{MAVEN_OPTS:+$MAVEN_OPTS }}-Dmaven.repo.local={}", d))}};
}

// The rows hold spans that only point at these arrays, so the arrays must live as long as the
// program.
constexpr std::array<std::string_view, 2> kPnpmTools{"pnpm", "pnpx"};
constexpr std::array<std::string_view, 1> kPnpmModules{"pnpm"};
constexpr std::array<std::string_view, 2> kNpmTools{"npm", "npx"};
constexpr std::array<std::string_view, 1> kNpmModules{"npm"};
constexpr std::array<std::string_view, 1> kNpmPrune{"_logs"};
constexpr std::array<std::string_view, 2> kYarnTools{"yarn", "yarnpkg"};
constexpr std::array<std::string_view, 1> kYarnModules{"yarn"};
constexpr std::array<std::string_view, 6> kPythonTools{"pip", "pip3", "uv", "uvx", "poetry", "pipx"};
constexpr std::array<std::string_view, 3> kPythonModules{"pip", "uv", "poetry"};
constexpr std::array<std::string_view, 1> kGoTools{"go"};
constexpr std::array<std::string_view, 2> kGradleTools{"gradle", "gradlew"};
constexpr std::array<std::string_view, 1> kGradleModules{"gradle"};
constexpr std::array<std::string_view, 3> kGradlePrune{"daemon", ".tmp", "*.lock"};
constexpr std::array<std::string_view, 3> kMavenTools{"mvn", "mvnw", "mvnd"};
constexpr std::array<std::string_view, 1> kMavenModules{"mvn"};
constexpr std::array<std::string_view, 2> kMavenPrune{"*.lastUpdated", "resolver-status.properties"};

// java prints its version to standard error, hence the redirection; only the first line is kept.
constexpr std::string_view kJavaVersion = "java -version 2>&1 | sed -n 1p";

// The values are positional and follow the field order of DirCacheSpec, so a field added in the
// middle shifts every row. The last one is holds_output, false for all the package caches.
const std::array<DirCacheSpec, 5> kPackageRows{{
    {"pnpm", kPnpmTools, kPnpmModules, pnpm_lock, npmrc, "pnpm --version", pnpm_env, {}, false},
    {"npm", kNpmTools, kNpmModules, npm_lock, npmrc, "npm --version", npm_env, kNpmPrune, false},
    {"yarn", kYarnTools, kYarnModules, yarn_lock, yarn_settings, "yarn --version", yarn_env, {}, false},
    {"python", kPythonTools, kPythonModules, python_lock, python_settings,
     "uv --version 2>&1 || pip --version 2>&1 || poetry --version 2>&1", python_env, {}, false},
    {"gomod", kGoTools, {}, gomod_lock, never, "go version", gomod_env, {}, false},
}};

// gobuild lists the same tool as gomod, so a script that runs go uses both caches. They differ in
// their files: gobuild also looks at go.mod and the workspace files.
const std::array<DirCacheSpec, 3> kBuildRows{{
    {"gobuild", kGoTools, {}, gobuild_lock, never, "go version", gobuild_env, {}, true},
    {"gradle", kGradleTools, kGradleModules, gradle_lock, gradle_settings, kJavaVersion, gradle_env, kGradlePrune,
     true},
    {"maven", kMavenTools, kMavenModules, maven_lock, maven_settings, kJavaVersion, maven_env, kMavenPrune, true},
}};

bool listed(std::span<const std::string_view> names, std::string_view name) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

constexpr std::array<std::string_view, 7> kWrappers{"env", "time", "nice", "exec", "sudo", "export", "command"};

}  // namespace detail_dir_caches

std::span<const DirCacheSpec> package_cache_rows() { return detail_dir_caches::kPackageRows; }
std::span<const DirCacheSpec> build_cache_rows() { return detail_dir_caches::kBuildRows; }

std::optional<CacheInputs> SpecDirCache::inputs(const std::vector<std::string>& paths, const FileReader& read) const {
  CacheInputs in;
  bool lock_read = false;
  for (const std::string& path : paths) {
    // The settings test goes first, so a file that passes both tests is stored as a setting and
    // changes the family key.
    const bool settings = spec_.is_settings_file(path);
    if (!settings && !spec_.is_lock_file(path)) continue;
    std::optional<std::string> bytes = read(path);
    if (!bytes) continue;
    if (settings) {
      in.settings[path] = std::move(*bytes);
    } else {
      in.manifests[path] = std::move(*bytes);
      lock_read = true;
    }
  }
  // Settings alone give no result: at least one lock file must have been read. Files that can't be
  // read are passed over above.
  if (!lock_read) return std::nullopt;
  return in;
}

bool SpecDirCache::uses(std::string_view script) const {
  namespace d = detail_dir_caches;
  for (const std::string& command : split_commands(script)) {
    const std::vector<std::string> words = split_words(command);
    size_t i = 0;
    // Strips assignments and wrappers until neither is left: in sudo -E CI=1 npm ci, the first
    // round takes sudo and -E, the second CI=1, and npm remains as the program.
    for (;;) {
      while (i < words.size() && parse_assignment(words[i])) ++i;
      if (i < words.size() && d::listed(d::kWrappers, words[i])) {
        ++i;
        while (i < words.size() && words[i].starts_with('-')) ++i;
        continue;
      }
      break;
    }
    if (i >= words.size()) continue;
    // The base name makes ./gradlew and /usr/bin/npm count as gradlew and npm.
    const std::string_view program = base_name(words[i]);
    if (d::listed(spec_.tools, program)) return true;
    std::optional<std::string_view> module;
    // Both bounds checks keep the index inside the words: python3 -m without a module names
    // nothing, while python3 -m pip install gives pip.
    if ((program == "python" || program == "python3") && i + 2 < words.size() && words[i + 1] == "-m")
      module = base_name(words[i + 2]);
    else if (program == "corepack" && i + 1 < words.size())
      module = base_name(words[i + 1]);
    // The module is looked up in both lists, so corepack pnpx is found through the tools although
    // module_tools holds only pnpm.
    if (module && (d::listed(spec_.module_tools, *module) || d::listed(spec_.tools, *module))) return true;
  }
  return false;
}

CacheKeys SpecDirCache::keys(std::string_view host, std::string_view version, const CacheInputs& inputs) const {
  // The row's name comes first, so two caches with the same host and version still get different
  // family keys. The version is trimmed because command output usually ends in a newline, which
  // must not change the key.
  std::vector<std::string> fam{std::string(spec_.name), "host", std::string(host), "version",
                               std::string(base::trim_unicode_space(version))};
  for (const auto& [path, contents] : inputs.settings) {
    fam.push_back(path);
    fam.push_back(contents);
  }
  std::vector<std::string> files{"files"};
  for (const auto& [path, contents] : inputs.manifests) {
    files.push_back(path);
    files.push_back(contents);
  }
  return CacheKeys{hash_texts(fam, 16), hash_texts(files, 16)};
}

std::string SpecDirCache::restore_script(std::string_view dir, const std::optional<CacheStore>& store,
                                         const std::optional<CacheKeys>& keys, std::optional<uint32_t> owner) const {
  return dir_restore_script(dir, store, keys, owner);
}

std::string SpecDirCache::save_script(std::string_view dir, const CacheStore& store, const CacheKeys& keys) const {
  return dir_save_script(dir, store, keys, std::vector<std::string_view>(spec_.prune.begin(), spec_.prune.end()));
}

// Values are written as the row gives them, already quoted; nothing is added here. The shell
// expands $PWD when the export runs, so the lines must run in the checkout's root, and a later cd
// does not move the cache.
std::string dir_env_exports(const DirCache& cache, std::string_view dir) {
  std::string out;
  for (const auto& [name, value] : cache.env(fmt::format("$PWD/{}", dir)))
    out += fmt::format("export {}={}\n", name, value);
  return out;
}

}  // namespace halvorix::exec
