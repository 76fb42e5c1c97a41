/*
 * Supplies the parts of a release that sit around the publishing run. Before landing,
 * release_build_keep works out the version the commit would get and writes shell lines that copy
 * the check's artifact aside, and script_keeping_build appends them to the check's script. The
 * publishing run later looks for that copy under the same version, so both sides depend on the
 * numbering agreeing. The remaining functions tag the mirror, word the wait for unreadable
 * releases and open the downloads bucket.
 */
#include "daemon/service/landed/release_support.hpp"

#include <fmt/core.h>

#include "config/event_checks.hpp"
#include "core/error_records.hpp"
#include "daemon/service/landed/kept_builds.hpp"
#include "daemon/service/landed/landed_state.hpp"
#include "daemon/service/landed/landed_steps.hpp"
#include "daemon/service/landed/release_numbers.hpp"
#include "daemon/service/service.hpp"
#include "exec/shell_quote.hpp"
#include "seam/held.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon {

std::optional<ReleaseKeep> release_build_keep(const config::BranchFile& file, std::string_view check,
                                              const std::filesystem::path& mirror, std::string_view commit,
                                              std::string_view workdir) {
  if (!file.on) return std::nullopt;
  const std::optional<config::Release> release = config::first_release_step(*file.on);
  if (!release || !release->check || *release->check != check || release->targets.empty()) return std::nullopt;
  auto version = next_release_version(mirror, *release, commit);
  // Failing to get a version only means that no build is kept; the check itself still runs and the
  // release can build afresh.
  if (!version) return std::nullopt;
  const std::string& target = release->targets.front();
  ReleaseKeep keep;
  keep.env = {{"HALVORIX_TARGET", target}, {"HALVORIX_RELEASE_VERSION", *version}};
  const std::string name = fmt::format("{}-{}", release->name, target);
  keep.lines = fmt::format("D={}\n", exec::shell_quote(kept_build_dir(workdir, commit, *version)));
  keep.lines += "mkdir -p \"$D\"\n";
  // The copy goes to a ".new" name and is then renamed within the same directory, so a reader
  // never finds a half-written build under the final name.
  keep.lines += fmt::format("cp -f \"{}\" \"$D/{}.new\"\n", release->artifact, name);
  keep.lines += fmt::format("mv -f \"$D/{}.new\" \"$D/{}\"\n", name, name);
  // Removes kept directories older than 2880 minutes, which is two days. The depth limits spare
  // `.releases` itself, and `|| true` keeps a failed cleanup from mattering.
  keep.lines += fmt::format(
      "find {} -mindepth 1 -maxdepth 1 -type d -mmin +2880 -exec rm -rf {{}} + 2>/dev/null || true\n",
      exec::shell_quote(fmt::format("{}/.releases", workdir)));
  return keep;
}

std::string script_keeping_build(std::string_view script, const ReleaseKeep& keep) {
  std::string out(script);
  // Without this newline the status line would be glued to the script's last command. `$?` must be
  // read directly after that command, before anything else overwrites it.
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += "hvx_keep_status=$?\nif [ \"$hvx_keep_status\" -eq 0 ]; then\n";
  out += keep.lines;
  out += "fi\nexit \"$hvx_keep_status\"\n";
  return out;
}

void tag_release_in_mirror(const std::filesystem::path& mirror, std::string_view tag, std::string_view commit) {
  const std::string ref = fmt::format("refs/tags/{}", tag);
  if (zazo::run_git(mirror, {"rev-parse", "-q", "--verify", ref})) return;
  (void)zazo::run_git(mirror, {"update-ref", ref, std::string(commit), ""});
}

Error releases_unreadable_wait(Error error, const config::Release& release) {
  // A held error already carries its own reason, so it is passed on unchanged and not wrapped in a
  // wait.
  if (seam::find_held(error)) return error;
  return core::error_from(core::Waiting{
      error.to_string(),
      fmt::format("the releases of series {} could not be read, so the next is not numbered; it waits until they can be",
                  release.series),
      {}});
}

Result<exec::BucketConfig> downloads_bucket(const LandedRun& run, const config::Downloads& downloads) {
  HX_ASSIGN(std::string key,
            landed_secret(run, downloads.key, "the downloads bucket's key (`<access key id>:<secret>`)"));
  auto bucket = exec::parse_bucket_config(downloads.url, key, downloads.region);
  if (!bucket) return fail(std::move(bucket.error()).context("the downloads bucket {}", downloads.url));
  bucket->ca_pem = run.service.downloads_ca_pem;
  return std::move(*bucket);
}

}  // namespace halvorix::daemon
