/*
 * Reads a file back from a machine by running small shell scripts there, and uses that to find a
 * kept release build of the landed commit. find_tested_build goes through the step's backends and
 * tries read_back_artifact on the local and ssh ones. That asks for the size, then fetches base64
 * pieces until that many bytes have come. Each script goes out as a copy of the caller's request
 * with its own text, an empty environment and a fixed time limit.
 */
#include "daemon/service/landed/kept_builds.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "core/error_records.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/landed/landed_steps.hpp"
#include "daemon/service/landed/step_jobs.hpp"
#include "daemon/service/service.hpp"
#include "exec/shell_quote.hpp"
#include "forge/forge_helpers.hpp"

namespace halvorix::daemon {

namespace detail_kept_builds {

inline constexpr uint64_t kScriptSecs = 600;
inline constexpr uint64_t kBlock = 1048576;

Result<exec::RunResult> run_script(exec::ComputeBackend& backend, const exec::RunRequest& place, std::string script) {
  exec::RunRequest req = place;
  req.script = std::move(script);
  req.env.clear();
  req.limit_secs = kScriptSecs;
  return backend.run(req);
}

Error not_read_back(std::string_view path, std::string why) {
  return core::error_from(core::Failed{std::move(why), fmt::format("the artifact `{}` could not be read back", path)});
}

// Decimal digits with a leading "+" allowed, fitting in 64 bits.
std::optional<uint64_t> size_of(std::string_view text) {
  // from_chars takes no plus sign, so one is removed first: +42 gives 42, while ++42, an empty
  // text and a number too large for 64 bits give none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace detail_kept_builds

std::string kept_build_dir(std::string_view workdir, std::string_view commit, std::string_view version) {
  return fmt::format("{}/.releases/{}/{}", workdir, commit, version);
}

Result<std::string> read_back_artifact(exec::ComputeBackend& backend, const exec::RunRequest& place,
                                       std::string_view path) {
  using namespace detail_kept_builds;
  const std::string quoted = exec::shell_quote(path);
  HX_ASSIGN(exec::RunResult sized,
            run_script(backend, place,
                       fmt::format("f={}\nif [ ! -f \"$f\" ]; then echo \"no artifact at $f\"; exit 4; fi\nwc -c < "
                                   "\"$f\"\n",
                                   quoted)));
  const std::string said(base::trim_unicode_space(sized.output));
  if (!sized.exited || sized.code != 0) return fail(not_read_back(path, said));
  std::optional<uint64_t> size;
  // The first line with text has to be the size; later lines are not searched. The trim takes off
  // the padding some wc programs print.
  for (std::string_view line : core::output_lines(sized.output)) {
    std::string_view t = base::trim_unicode_space(line);
    if (t.empty()) continue;
    size = size_of(t);
    break;
  }
  if (!size) return fail(not_read_back(path, fmt::format("no size for {}: {}", path, said)));
  if (*size > kReadBackLimit)
    return fail("{} is {} bytes: more than a release takes ({})", path, *size, kReadBackLimit);
  std::string bytes;
  // Reserves one piece at most, so a large reported size does not claim that much memory before
  // data has come.
  bytes.reserve(static_cast<size_t>(std::min<uint64_t>(*size, kReadBackPiece)));
  uint64_t offset = 0;
  while (offset < *size) {
    // For a file of 5 MiB the offsets are 0, 2 and 4 MiB, giving skip 0, 2 and 4, and the last
    // piece holds 1 MiB.
    HX_ASSIGN(exec::RunResult piece,
              run_script(backend, place,
                         fmt::format("dd if={} bs={} skip={} count=2 2>/dev/null | base64 | tr -d '\\n'\n", quoted,
                                     kBlock, offset / kBlock)));
    if (!piece.exited || piece.code != 0)
      return fail(not_read_back(path, std::string(base::trim_unicode_space(piece.output))));
    std::optional<std::string> decoded = forge::base64_decode(piece.output);
    // A shell pipeline normally exits with the code of its last command, here tr, so a failed dd
    // shows up as an empty piece. Without this check the loop would not advance.
    if (!decoded || decoded->empty()) return fail("{}: the piece at {} did not come back", path, offset);
    if (offset + decoded->size() > *size)
      return fail("{} changed while it was read back (more than its {} bytes came)", path, *size);
    bytes += *decoded;
    offset += decoded->size();
  }
  return bytes;
}

std::optional<std::string> find_tested_build(LandedRun& run, const config::Release& release,
                                             std::string_view file_name, std::string_view version) {
  auto backends = step_backends(run.service, run.repo, release.backend, {});
  // A failure to list the backends, like a failed read below, means no kept build and not a failed
  // step.
  if (!backends) return std::nullopt;
  for (StepBackend& b : *backends) {
    if (b.entry.kind != config::Kind::local && b.entry.kind != config::Kind::ssh) continue;
    exec::RunRequest place;
    place.name = "release";
    place.tenant = run.service.tenant;
    place.dir = b.entry.workdir;
    place.cleanup_label = "release";
    const std::string path = fmt::format("{}/{}", kept_build_dir(b.entry.workdir, run.commit, version), file_name);
    auto bytes = read_back_artifact(*b.backend, place, path);
    // An empty file counts as not held, and the search goes on to the next backend.
    if (bytes && !bytes->empty()) return std::move(*bytes);
  }
  return std::nullopt;
}

}  // namespace halvorix::daemon
