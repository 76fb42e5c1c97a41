/*
 * Joins the toolchain layer and the directory caches of a judging behind four calls. The state
 * made by the first is passed by reference to the rest, and what the restore returns must be
 * handed to the call after the same check. Either kind may be absent, and is then skipped.
 */
#include "exec/build_cache.hpp"

namespace halvorix::exec {

JudgingCaches prepare_judging_caches(const JudgingCacheInputs& in) {
  JudgingCaches caches;
  const auto adapters = in.adapters.empty() ? default_cache_adapters() : in.adapters;
  LayerInputs layer_in{in.backend_name, in.repo, in.tree, in.files, in.read};
  caches.layers = prepare_build_cache(adapters, in.opts, in.backend, in.store, layer_in, in.now_secs);
  caches.dirs = prepare_dir_caches(in.dir_caches.empty() ? default_dir_caches() : in.dir_caches, in.opts.layers,
                                   in.backend, in.store.tenant.str(), in.repo, in.manifests, in.read);
  return caches;
}

Result<CheckCacheBefore> build_cache_before_check(JudgingCaches& caches, const CacheBackend& backend,
                                                  const CacheCheck& check, const CacheNote& note) {
  CheckCacheBefore before;
  // The layer comes first; if its script cannot run, the error returns before a directory is
  // touched. A null setup stands for no layer cache.
  HX_ASSIGN(before.layer, restore_build_cache(caches.layers ? &*caches.layers : nullptr, backend, check, note));
  if (caches.dirs) {
    DirCheck dir_check{check.command, check.image, check.env, check.limit_secs};
    HX_ASSIGN(DirsRestored dirs, restore_dirs(*caches.dirs, backend, dir_check, note));
    before.env_text = std::move(dirs.env_text);
    before.dirs = std::move(dirs.dirs);
  }
  return before;
}

CheckCacheAfter build_cache_after_check(JudgingCaches& caches, std::string_view check,
                                        const CheckCacheBefore& before, std::optional<int32_t> exit_code,
                                        std::string_view output) {
  CheckCacheAfter after;
  if (caches.layers) after.build_cache = build_cache_use(*caches.layers, check, before.layer, exit_code, output);
  // This also marks the laid directories, which decides what the final save writes, so leaving out
  // the call after a check loses its save.
  if (caches.dirs && !before.dirs.empty())
    after.dir_uses = dir_uses_and_marks(caches.dirs->laid, before.dirs, exit_code);
  return after;
}

void finish_judging_caches(JudgingCaches& caches, const CacheBackend& backend, uint64_t limit_secs,
                           const CacheNote& note, uint64_t now_secs) {
  // Both saves report through notes and return nothing, so a failed save cannot change the
  // judging's result.
  if (caches.layers) save_staged_layers(*caches.layers, backend, limit_secs, note, now_secs);
  if (caches.dirs) save_dirs(*caches.dirs, backend, limit_secs, note);
}

}  // namespace halvorix::exec
