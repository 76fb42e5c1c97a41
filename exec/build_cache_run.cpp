/*
 * Wraps the build cache around check runs that share one `BuildCacheSetup`. restore_build_cache
 * comes before a check, build_cache_use reads that check's output, and save_staged_layers comes
 * last because it acts on the slot marks the other two leave behind. With a local root the scripts
 * run one by one through the backend; with a store root the same work is handed over as text
 * around the check's own script, and its report is read from the check's output. One-time steps
 * are taken out of the setup as they are used, so later checks skip them.
 */
#include "exec/build_cache_run.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/core.h>

#include "base/record.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/text_helpers.hpp"

namespace halvorix::exec {

namespace detail_build_cache_run {

// After formatting, the doubled braces leave `${HALVORIX_STARTED}`. The save runs in a subshell,
// only when the check's `rc` is 0 and the start was a miss or partial, so a full hit saves
// nothing.
constexpr std::string_view kAfterPart =
    "if [ \"$rc\" = 0 ]; then case \"${{{}}}\" in miss*|partial*)\n"
    "(\n"
    "{}\n"
    ")\n"
    ";; esac; fi\n";

// The caller's value replaces the backend's under the same name, so each name the backend sets
// appears once.
EnvPairs script_env(const BuildCacheSetup& setup, const EnvPairs& caller) {
  EnvPairs env(setup.backend_env.begin(), setup.backend_env.end());
  for (const auto& [name, value] : caller) {
    auto it = std::find_if(env.begin(), env.end(), [&](const auto& p) { return p.first == name; });
    if (it != env.end()) it->second = value;
    else env.emplace_back(name, value);
  }
  return env;
}

EnvMap env_map(const EnvPairs& env) {
  EnvMap m;
  for (const auto& [name, value] : env) m[name] = value;
  return m;
}

std::string start_tail(const CacheReport& mark) {
  return mark.layer ? fmt::format(" from layer {} in {:.1f}s", *mark.layer, mark.restore_secs) : "";
}

// The whole trimmed text must be one finite number: "12.5" is read, while "12.5s", "inf" and empty
// text give none.
std::optional<double> read_number(std::string_view text) {
  text = base::trim_unicode_space(text);
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

size_t count_promoted(std::string_view output) {
  const auto lines = core::output_lines(output);
  return static_cast<size_t>(std::ranges::count_if(
      lines, [](std::string_view line) { return line.starts_with("halvorix-cache-promoted:"); }));
}

// The cache's own part of the restore; the outputs are laid after it.
Result<CacheRestore> restore_cache_part(BuildCacheSetup& setup, const CacheBackend& backend, const CacheCheck& check,
                                        const EnvPairs& env, const CacheNote& note) {
  const CacheAdapter& adapter = *setup.adapter;
  // The check's build environment (its own build variables, from its
  // configured environment and the head of its commands). No cache when the
  // adapter does not build here, or when the build names its own output
  // directory: the cache would restore into a directory the build never
  // reads. A build with no variables of its own is cached like any other
  // (all such builds share the empty environment's slot).
  EnvMap zazo = adapter.build_env(check.command, env_map(env));
  if (!adapter.uses(check.command) || adapter.target_dir_overridden(zazo)) {
    // Empty parts replace any that an earlier check left on the backend.
    backend.annotate("", "");
    return CacheRestore{};
  }
  if (check.image) {
    if (setup.store_root) {
      backend.annotate("", "");
      return CacheRestore{};
    }
    // The image joins the build environment, so both the slot and the keys are computed with it in
    // view.
    zazo["image"] = *check.image;
  }
  // With slots off, every check is given the empty environment's slot.
  const std::string slot = adapter.slot_of(setup.slots_on ? zazo : EnvMap{});

  if (setup.store_root) {
    const auto landed = landed_layer_dir(setup);
    const auto stage = stage_layer_dir(setup, slot);
    if (!landed || !stage) return CacheRestore{};
    const CacheKeys source = adapter.keys_on_machine(zazo, setup.inputs);
    // Housekeeping not yet done goes ahead of the restore in the same script, so layers it
    // promotes are in place when the restore looks.
    std::string before = setup.promotion.value_or("");
    before += adapter.restore_script(slot, landed, source);
    const std::string after =
        fmt::format(kAfterPart, "HALVORIX_STARTED", adapter.save_script(slot, *stage, source, setup.inputs.own_packages));
    // When the backend does not take the parts, the promotion stays in the setup and the next
    // check offers it again.
    if (!backend.annotate(before, after)) return CacheRestore{};
    if (setup.promotion) {
      // The records can't be removed yet because the script has not run; build_cache_use looks for
      // the done line in the check's output.
      setup.pending_removal.insert(setup.pending_removal.end(), setup.promotion_keys.begin(),
                                   setup.promotion_keys.end());
      setup.promotion_keys.clear();
      setup.promotion.reset();
    }
    setup.staged.insert(slot);
    setup.carries_parts = true;
    return CacheRestore{CacheRestore::Kind::parts_added, slot, {}};
  }

  if (setup.root && setup.root_check) {
    const std::string script = std::move(*setup.root_check);
    // Cleared before the run, so the check is not repeated even if the backend fails to run it.
    setup.root_check.reset();
    HX_ASSIGN(const std::string answer, run_cache_root_check(backend, script, env, check.limit_secs));
    if (answer != "ok") {
      // Without a root, the housekeeping, the probe and the saves are skipped for the rest of the
      // judging; the restore script still runs, but with no layer to take.
      setup.root.reset();
      note(fmt::format("~ build cache: no layers here: {}", answer));
    }
  }

  if (setup.root && setup.promotion) {
    const std::string script = std::move(*setup.promotion);
    setup.promotion.reset();
    // Queued before the run: if the run errors or prints no done line, the keys stay pending and
    // the stage records are kept.
    setup.pending_removal.insert(setup.pending_removal.end(), setup.promotion_keys.begin(),
                                 setup.promotion_keys.end());
    setup.promotion_keys.clear();
    HX_ASSIGN(ScriptRun run, backend.run(script, env, cache_script_secs(check.limit_secs, kCacheLayerCapSecs)));
    finish_promotion(setup, run.output);
    if (const size_t n = count_promoted(run.output); n > 0)
      note(fmt::format("~ build cache: {} merged layer(s) promoted", n));
  }

  // One probe per image, with "no image" as a key of its own. A failed probe is stored as none, so
  // it is neither run again nor noted twice.
  if (setup.root && !setup.probes.contains(check.image)) {
    std::string script = adapter.probe_script();
    if (check.image) script = wrap_in_container(*check.image, script, env) + image_identity_line(*check.image);
    HX_ASSIGN(ScriptRun run, backend.run(script, env, cache_script_secs(check.limit_secs, kCacheProbeCapSecs)));
    std::optional<std::string> answer;
    if (run.code == 0) answer = std::move(run.output);
    else
      note(fmt::format("~ build cache: `{}` failed here, so no layer is restored or saved",
                       probe_shown(adapter.probe_script())));
    setup.probes[check.image] = std::move(answer);
  }

  std::optional<CacheKeys> source;
  std::optional<CacheStore> landed;
  if (setup.root) {
    if (auto it = setup.probes.find(check.image); it != setup.probes.end() && it->second) {
      source = adapter.keys(*it->second, zazo, setup.inputs);
      landed = landed_layer_dir(setup);
    }
  }
  // Runs even when `source` and `landed` are none, since its report tells how the slot started.
  HX_ASSIGN(ScriptRun run, backend.run(adapter.restore_script(slot, landed, source), env,
                                       cache_script_secs(check.limit_secs, kCacheLayerCapSecs)));
  const CacheReport mark = read_cache_report(run.output);
  // A slot used by several checks keeps its first entry, so marks already set are not lost.
  setup.slots.try_emplace(slot, SlotUse{source, false, false});
  note(fmt::format("~ build cache: slot {} {}{}", slot, base::to_word(mark.start), start_tail(mark)));
  return CacheRestore{CacheRestore::Kind::marked, slot, mark};
}

}  // namespace detail_build_cache_run

std::string probe_shown(std::string_view probe) {
  return std::string(base::trim_unicode_space(base::first_line(probe)));
}

Result<CacheRestore> restore_build_cache(BuildCacheSetup* setup, const CacheBackend& backend, const CacheCheck& check,
                                         const CacheNote& note) {
  namespace d = detail_build_cache_run;
  CacheRestore restored;
  EnvPairs env = check.env;
  if (setup) {
    env = d::script_env(*setup, check.env);
    HX_ASSIGN(restored, d::restore_cache_part(*setup, backend, check, env, note));
  }
  // Consumed outputs are laid even when there is no cache setup, and with the same merged
  // environment.
  for (const LayOutput& lay : check.consumed) HX_TRY(lay(env, check.limit_secs));
  return restored;
}

std::optional<core::BuildCache> build_cache_use(BuildCacheSetup& setup, std::string_view check,
                                                const CacheRestore& restored, std::optional<int32_t> exit_code,
                                                std::string_view output) {
  namespace d = detail_build_cache_run;
  // Done before the early return, so a housekeeping result in the output counts even for a check
  // without a cache.
  finish_promotion(setup, output);
  if (restored.kind == CacheRestore::Kind::none) return std::nullopt;
  // For added parts the restore ran inside the check, so its report exists only in this output.
  const CacheReport mark = restored.kind == CacheRestore::Kind::marked ? restored.mark : read_cache_report(output);
  const CacheAdapter& adapter = *setup.adapter;
  const double compile = adapter.compile_secs(output);
  const uint32_t deps = adapter.deps_built(output);
  const bool green = exit_code && *exit_code == 0;
  const bool restored_layer = mark.start == core::CacheStart::hit || mark.start == core::CacheStart::partial;

  const std::string cold_key = fmt::format("{}/{}/{}", setup.cold_key, check, restored.slot);
  std::optional<double> cold;
  // Read before the write below, so a miss is reported with the previous cold time and not its
  // own.
  if (auto bytes = seam::store_read(setup.store, cold_key); bytes && *bytes) cold = d::read_number(**bytes);
  // Only a green miss that compiled something gives a cold time; a failed build may have stopped
  // early and would set the mark too low.
  if (mark.start == core::CacheStart::miss && green && compile > 0)
    (void)seam::store_write(setup.store, cold_key, fmt::format("{:.1f}", compile));

  core::BuildCache bc;
  bc.tool = std::string(adapter.name());
  bc.slot = restored.slot;
  bc.start = std::string(base::to_word(mark.start));
  bc.layer = mark.layer;
  bc.compile_secs = static_cast<uint64_t>(compile);
  bc.deps_built = deps;
  const double restore_secs = restored_layer ? mark.restore_secs : 0;
  bc.restore_secs = static_cast<uint64_t>(restore_secs);
  // With a cold time of 300.0, 40.5 compiling and 12.0 restoring, 247.5 is cut to 247. The floor
  // at 0 matters because a negative double can't be converted to an unsigned integer.
  if (cold && restored_layer) bc.saved_secs = static_cast<uint64_t>(std::max(0.0, *cold - compile - restore_secs));
  bc.restore_bytes = mark.restore_bytes;
  // Milliseconds keep what whole seconds drop: 0.5 s gives 0 seconds but 500 ms.
  if (restore_secs > 0) bc.restore_ms = static_cast<uint64_t>(restore_secs * 1000);
  if (compile > 0) bc.compile_ms = static_cast<uint64_t>(compile * 1000);
  bc.cold_secs = cold;
  if (mark.no_layer) bc.unsaved = true;
  bc.save = mark.save;

  if (!setup.store_root) {
    if (auto it = setup.slots.find(restored.slot); it != setup.slots.end()) {
      const bool warm = mark.start == core::CacheStart::warm;
      // A hit that built 0 dependencies adds nothing worth saving, while a partial start that
      // built 3 does. A warm slot is saved only when its report says it has no layer.
      if ((!warm && deps > 0) || (warm && mark.no_layer)) it->second.save_wanted = true;
      // A missing exit code counts as a failure too, and one failure keeps the slot from being
      // saved for the whole judging.
      if (!green) it->second.failed = true;
    }
  }
  return bc;
}

void save_staged_layers(BuildCacheSetup& setup, const CacheBackend& backend, uint64_t limit_secs,
                        const CacheNote& note, uint64_t now_secs) {
  if (setup.carries_parts) {
    backend.annotate("", "");
    setup.carries_parts = false;
  }
  if (!setup.store_root) {
    for (const auto& [slot, use] : setup.slots) {
      // `source` is none when the root or the probe failed, and a layer can't be named without its
      // keys.
      if (!use.save_wanted || use.failed || !use.source) continue;
      const auto stage = stage_layer_dir(setup, slot);
      if (!stage) continue;
      setup.staged.insert(slot);
      const std::string script = setup.adapter->save_script(slot, *stage, *use.source, setup.inputs.own_packages);
      // No single check owns this save, so it gets the backend's environment alone.
      auto run = backend.run(script, EnvPairs(setup.backend_env.begin(), setup.backend_env.end()),
                             cache_script_secs(limit_secs, kCacheLayerCapSecs));
      if (!run) {
        note(fmt::format("~ build cache: slot {} layer not saved: {}", slot, run.error().to_string()));
        continue;
      }
      note(fmt::format("~ build cache: slot {} layer {}, staged until the tree lands ({:.1f}s)", slot,
                       layer_save_word(run->output), run->secs));
    }
  }
  // The record is filed under the tree id, so without one there is nowhere to put it.
  if (setup.staged.empty() || setup.tree.empty()) return;
  const std::string key = fmt::format("{}/{}", setup.stage_prefix, setup.tree);
  StageRecord record;
  // Slots already recorded for this tree are kept and the new ones added; a record that does not
  // parse is started afresh.
  if (auto bytes = seam::store_read(setup.store, key); bytes && *bytes)
    record = read_stage_record(**bytes).value_or(StageRecord{});
  record.slots.insert(record.slots.end(), setup.staged.begin(), setup.staged.end());
  record.at = now_secs;
  (void)seam::store_write(setup.store, key, write_stage_record(record));
}

}  // namespace halvorix::exec
