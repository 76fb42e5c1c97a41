/*
 * Connects the cache steps to a compute backend through two closures, one that runs a script and
 * one that hands script parts over by run name, and builds the container and image texts they
 * need.
 */
#include "exec/cache_runs.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "exec/container_script.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

uint64_t cache_script_secs(uint64_t limit_secs, uint64_t cap_secs) { return std::min(limit_secs, cap_secs); }

CacheBackend cache_backend_on(ComputeBackend& backend, RunRequest place, seam::Cancel cancel) {
  CacheBackend b;
  // The backend is held by reference, so it must outlive the returned closures; the place and
  // cancel are copies.
  b.run = [&backend, place, cancel](std::string_view script, const EnvPairs& env,
                                    uint64_t limit_secs) -> Result<ScriptRun> {
    // Each run starts from a fresh copy, so no script inherits another's text, environment or
    // limit.
    RunRequest req = place;
    req.script = std::string(script);
    req.env = env;
    req.limit_secs = limit_secs;
    HX_ASSIGN(RunResult r, backend.run_cancellable(req, cancel));
    ScriptRun out;
    if (r.exited) out.code = r.code;
    out.output = std::move(r.output);
    out.secs = r.elapsed_secs;
    return out;
  };
  b.annotate = [&backend, name = place.name](std::string_view before, std::string_view after) {
    return backend.set_job_cache(name, before, after);
  };
  return b;
}

std::string wrap_in_container(std::string_view image, std::string_view script, const EnvPairs& env) {
  return container_script(image, script, std::map<std::string, std::string>(env.begin(), env.end()));
}

std::string image_identity_line(std::string_view image) {
  // Doubled braces are fmt escapes: docker receives {{.Id}}.
  return fmt::format(
      "docker image inspect --format '{{{{.Id}}}} {{{{join .RepoDigests \" \"}}}}' {} 2>/dev/null | sed 's/^/halvorix-image /'\n",
      shell_quote(image));
}

}  // namespace halvorix::exec
