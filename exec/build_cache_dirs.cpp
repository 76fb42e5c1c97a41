/*
 * Lays tool directories into a checkout before checks and saves them as layers afterwards.
 * Preparing picks the caches that have inputs; restoring works out a key from probed facts, runs
 * the adapter's script and records the directory in the shared state. The marks taken after each
 * check gather there, and the final save reads them to choose what to write. Refused roots and
 * probe results are remembered in the same state, so later checks of the judging do not ask again.
 */
#include "exec/build_cache_dirs.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/core.h>

#include "base/record.hpp"
#include "base/text.hpp"
#include "exec/build_cache_layers.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

namespace detail_build_cache_dirs {

constexpr std::string_view kDirsRoot = ".git/halvorix-dirs";
// Gives a pointer into the state's own list, valid as long as the state keeps its adapters; null
// when the name is unknown.
const DirCache* find_adapter(const DirCacheState& state, std::string_view name) {
  for (const auto& a : state.adapters)
    if (a->name() == name) return a.get();
  return nullptr;
}

}  // namespace detail_build_cache_dirs

std::string dir_probe_command(const DirCache& cache) {
  // The order of the output lines matters to the parser: version, user id, system and machine,
  // then distribution. An empty version exits 1, while a missing os-release file does not fail the
  // probe. Doubled braces are fmt's escape for the shell's own.
  return fmt::format(
      "v=$( ({}) 2>/dev/null ) && [ -n \"$v\" ] || exit 1; printf '%s\\n' \"$v\" | sed -n 1p; id -u; uname -sm; "
      "( . /etc/os-release 2>/dev/null && echo \"${{ID:-}} ${{VERSION_ID:-}}\" ); exit 0",
      cache.version_command());
}

std::string dir_layer_store(const config::Backend& backend, std::string_view cache, std::string_view tenant,
                            std::string_view repo) {
  namespace d = detail_build_cache_dirs;
  // With the work directory "/srv/w/", cache "go", tenant "t1" and repo "acme/app" this gives
  // "/srv/w/.cache/build/go/t1/acme__app".
  return fmt::format("{}/.cache/build/{}/{}/{}", base::without_trailing_slashes(backend.workdir), cache, tenant,
                     cache_repo_key(repo));
}

std::optional<DirCacheState> prepare_dir_caches(std::vector<std::shared_ptr<const DirCache>> adapters, bool layers,
                                                const config::Backend& backend, std::string_view tenant,
                                                std::string_view repo, const std::vector<std::string>& manifests,
                                                const FileReader& read) {
  if (config::is_ephemeral(backend)) return std::nullopt;
  DirCacheState state;
  for (const auto& a : adapters) {
    std::optional<CacheInputs> plan = a->inputs(manifests, read);
    if (!plan) continue;
    const std::string name(a->name());
    state.plans[name] = std::move(*plan);
    // With layers off there is no store, and so no probe, key or save later; the directories are
    // still laid and the checks still pointed at them.
    if (layers) state.layer_stores[name] = dir_layer_store(backend, name, tenant, repo);
  }
  if (state.plans.empty()) return std::nullopt;
  // Moved only after the loop, which still reads the list. Adapters without a plan stay in it and
  // are skipped at restore.
  state.adapters = std::move(adapters);
  state.workdir = base::without_trailing_slashes(backend.workdir);
  state.tenant = std::string(tenant);
  return state;
}

Result<DirsRestored> restore_dirs(DirCacheState& state, const CacheBackend& backend, const DirCheck& check,
                                  const CacheNote& note) {
  namespace d = detail_build_cache_dirs;
  DirsRestored out;
  for (const auto& adapter : state.adapters) {
    const std::string name(adapter->name());
    const auto plan = state.plans.find(name);
    if (plan == state.plans.end() || !adapter->uses(check.command)) continue;
    // The tenant's root under the shared work dir must be its own (0700)
    // before a layer is read from it or written to it.
    if (state.layer_stores.contains(name) && !state.roots_checked.contains(name)) {
      state.roots_checked.insert(name);
      HX_ASSIGN(const std::string answer,
                run_cache_root_check(backend, cache_root_check_script(state.workdir, name, state.tenant), check.env,
                                     check.limit_secs));
      if (answer != "ok") {
        // Without its store the cache falls back to a plain directory for the rest of the judging,
        // and the note appears once.
        state.layer_stores.erase(name);
        note(fmt::format("~ build cache: no {} layers here: {}", name, answer));
      }
    }
    const auto store = state.layer_stores.find(name);
    // The image is part of the key because the same tool may have another version inside another
    // container.
    const auto memo_key = std::pair{name, check.image};

    if (store != state.layer_stores.end() && !state.probes.contains(memo_key)) {
      const std::string probe = dir_probe_command(*adapter);
      // The probe runs where the check will run, so that its facts describe the tool the check
      // uses.
      const std::string script = check.image ? wrap_in_container(*check.image, probe, check.env) : probe;
      HX_ASSIGN(ScriptRun run, backend.run(script, check.env, cache_script_secs(check.limit_secs, kCacheProbeCapSecs)));
      std::optional<ProbeFacts> facts;
      if (run.code == 0) facts = parse_probe_output(run.output);
      if (!facts)
        note(fmt::format("~ build cache: `{}` failed here, so no {} layer is restored or saved", probe, name));
      // A failed probe is stored too, as none, so it is neither repeated nor noted again for this
      // image. A script the backend could not run returns above and stores nothing.
      state.probes[memo_key] = std::move(facts);
    }

    const ProbeFacts* facts = nullptr;
    if (auto it = state.probes.find(memo_key); it != state.probes.end() && it->second) facts = &*it->second;
    std::optional<CacheKeys> key;
    if (facts) key = adapter->keys(facts->rest, facts->first, plan->second);
    // The key's family is in the path, so checks whose keys differ in family get separate
    // directories in one checkout. Without a key the path is just the cache's name.
    const std::string dir = key ? fmt::format("{}/{}-{}", d::kDirsRoot, name, key->family)
                                : fmt::format("{}/{}", d::kDirsRoot, name);

    std::optional<CacheStore> layer_store;
    if (key && store != state.layer_stores.end()) layer_store = LocalRoot{store->second};
    const std::string script =
        adapter->restore_script(dir, layer_store, key, facts ? facts->number : std::nullopt);
    HX_ASSIGN(ScriptRun run, backend.run(script, check.env, cache_script_secs(check.limit_secs, kCacheLayerCapSecs)));
    const CacheReport mark = read_cache_report(run.output);

    LaidDir& laid = state.laid[dir];
    laid.adapter = name;
    // Several checks can share a directory. The first key found stays, and the save uses it even
    // if a later restore had another.
    if (!laid.key) laid.key = key;

    const std::string tail = mark.layer ? fmt::format(" from layer {} in {:.1f}s", *mark.layer, mark.restore_secs) : "";
    note(fmt::format("~ build cache: {} {}{}", name, base::to_word(mark.start), tail));

    // The adapter gets a literal $PWD, since the checkout's absolute path is not known here; the
    // shell that runs the export lines fills it in.
    for (const auto& [var, value] : adapter->env(fmt::format("$PWD/{}", dir)))
      out.env_text += fmt::format("export {}={}\n", var, value);
    out.dirs.push_back(DirRestore{name, std::string(dir_cache_class(*adapter)), dir, mark});
  }
  return out;
}

std::vector<core::DirUse> dir_uses_and_marks(std::map<std::string, LaidDir>& laid,
                                             const std::vector<DirRestore>& restored,
                                             std::optional<int32_t> exit_code) {
  std::vector<core::DirUse> uses;
  // A check that never exited, by a timeout for instance, counts as failed, as its directories may
  // be half written.
  const bool failed = !exit_code || *exit_code != 0;
  for (const DirRestore& r : restored) {
    if (auto it = laid.find(r.dir); it != laid.end()) {
      // A hit already has its layer, so saving it again would gain nothing. A warm directory is
      // saved only when the report says that no layer exists for it.
      switch (r.mark.start) {
        case core::CacheStart::partial:
        case core::CacheStart::miss: it->second.save_wanted = true; break;
        case core::CacheStart::hit: break;
        case core::CacheStart::warm:
          if (r.mark.no_layer) it->second.save_wanted = true;
          break;
      }
      // One failed check bars the directory from being saved, even if other checks using it
      // passed.
      if (failed) it->second.check_failed = true;
    }
    // The use is recorded whatever the exit code was, so failed checks still show how their caches
    // started.
    uses.push_back(core::new_dir_use(r.adapter, r.class_, r.mark.start, r.mark.layer, r.mark.restore_secs));
  }
  return uses;
}

void save_dirs(DirCacheState& state, const CacheBackend& backend, uint64_t limit_secs, const CacheNote& note) {
  namespace d = detail_build_cache_dirs;
  if (state.laid.empty() || state.layer_stores.empty()) return;
  for (const auto& [dir, laid] : state.laid) {
    // A missing key means that no probe facts were found, so there is no name to save the layer
    // under.
    if (!laid.key || !laid.save_wanted || laid.check_failed) continue;
    const auto store = state.layer_stores.find(laid.adapter);
    const DirCache* adapter = d::find_adapter(state, laid.adapter);
    if (store == state.layer_stores.end() || !adapter) continue;
    const std::string script = adapter->save_script(dir, LocalRoot{store->second}, *laid.key);
    auto run = backend.run(script, EnvPairs{}, cache_script_secs(limit_secs, kCacheLayerCapSecs));
    if (!run) {
      note(fmt::format("~ build cache: {} layer not saved: {}", laid.adapter, run.error().to_string()));
      // One cache's failure leaves the others their chance to be saved.
      continue;
    }
    note(fmt::format("~ build cache: {} layer {} ({:.1f}s)", laid.adapter, layer_save_word(run->output), run->secs));
  }
}

}  // namespace halvorix::exec
