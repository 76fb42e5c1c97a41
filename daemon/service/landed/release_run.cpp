/*
 * Takes one landed commit through a release: it settles the version from the series' tags and the
 * forge's releases, finds or makes a signed build for each target, then publishes to the downloads
 * bucket and last to the forge. publish_release drives the whole path and calls place_rebuild for
 * targets with nothing to reuse, before the first build starts. The forge's release list and the
 * bucket's manifest are read near the start, and later stages use them to decide what to skip,
 * read back or build. A missing backend or an unreadable series comes back as a Waiting error,
 * other failures as plain errors. The mirror's tag is written last, because numbering takes it as
 * proof that the release is finished.
 */
#include "daemon/service/landed/release_run.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/core.h>
#include <openssl/crypto.h>

#include "base/utf8.hpp"
#include "config/branch_queries.hpp"
#include "config/check_setup.hpp"
#include "config/duration.hpp"
#include "core/clock.hpp"
#include "core/error_records.hpp"
#include "core/release_lists.hpp"
#include "core/text_helpers.hpp"
#include "daemon/release/download_site.hpp"
#include "daemon/release/release_keys.hpp"
#include "daemon/release/update_channel.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/judging/known_holds.hpp"
#include "daemon/service/landed/kept_builds.hpp"
#include "daemon/service/landed/landed_steps.hpp"
#include "daemon/service/landed/release_numbers.hpp"
#include "daemon/service/landed/release_support.hpp"
#include "daemon/service/landed/step_jobs.hpp"
#include "daemon/service/service.hpp"
#include "exec/capability_probe.hpp"
#include "forge/forge.hpp"
#include "seam/why.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon {

namespace detail_release_run {

using Clock = std::chrono::steady_clock;

// A capability probe of a build candidate runs under this limit.
constexpr uint64_t kBuildProbeSecs = 300;

// One target on its way to publication. The names are set at once, while bytes and signature stay
// empty until the gathering loop fills them from whichever source it picks. The signature is held
// as text, and a newline is added to it on upload to the forge.
struct TargetBuild {
  std::string target;
  std::string file;       // "{name}-{target}"
  std::string sig_file;   // "{name}-{target}.sig"
  std::string bytes;
  std::string signature;
};

// A null release gives null, so callers may pass a draft that was not found. The result points
// into the release's own asset list and is valid only as long as that list is.
const forge::ReleaseAsset* asset_named(const forge::ForgeRelease* release, std::string_view name) {
  if (!release) return nullptr;
  for (const auto& a : release->assets)
    if (a.name == name) return &a;
  return nullptr;
}

// Whether the release holds both the build and its signature.
bool carries_build(const forge::ForgeRelease* release, const core::TextPair& files) {
  return asset_named(release, files.first) && asset_named(release, files.second);
}

// `why` carries the detailed cause and `shown` the sentence put before people. Wrapping both in a
// Waiting makes the landing wait and be tried again instead of failing.
Error wait_error(std::string why, std::string shown) {
  return core::error_from(core::Waiting{std::move(why), std::move(shown), {}});
}

// The script of the check the release names, as that check would run.
std::optional<std::string> check_script_of(const config::BranchFile& file, std::string_view name) {
  auto check = file.checks.find(std::string(name));
  // A name that the branch file does not define gives no script here rather than an error;
  // publish_release handles the missing script after config::release_build_script has answered.
  if (check == file.checks.end()) return std::nullopt;
  return config::assemble_check_script(file.env, config::check_setup_commands(file.setup, check->second.setup),
                                       check->second.run);
}

// Which backend can build for the target: the first candidate, in name
// order, whose capabilities hold every requirement. None: the wait.
Result<std::string> place_rebuild(LandedRun& run, const config::Release& release, std::string_view target) {
  // The target's own need comes first, so x86_64-unknown-linux-gnu asks for
  // rust-target-x86_64-unknown-linux-gnu. The requirements of the named check follow without
  // repeats, since a rebuild may run that check's script. A check absent from the branch file adds
  // nothing.
  std::vector<std::string> needs = {fmt::format("rust-target-{}", target)};
  if (release.check)
    if (auto check = run.file.checks.find(*release.check); check != run.file.checks.end())
      for (const std::string& r : config::check_requirements(check->second))
        if (std::find(needs.begin(), needs.end(), r) == needs.end()) needs.push_back(r);
  HX_ASSIGN(BackendsInForce usable, usable_backends(run.service, run.repo));
  std::vector<std::string> probe_errors;
  std::vector<std::string> lacking;
  for (const auto& [name, b] : usable) {
    // A release that names its backend is never placed on another one. If that backend is not
    // among the usable ones, both lists below stay empty and the reason becomes "no usable
    // backend" with its name.
    if (release.backend && *release.backend != name) continue;
    std::unique_ptr<exec::ComputeBackend> backend = exec::open_backend(name, b.backend);
    if (!backend) {
      probe_errors.push_back(fmt::format("{}: it does not open", name));
      continue;
    }
    // The lease is taken inside the callback, so a backend is occupied only if
    // capabilities_for_placement really has to ask it.
    exec::CapabilityProber prober = [&](const std::vector<std::string>& names) -> Result<exec::ProbeAnswers> {
      HX_ASSIGN(exec::Lease lease,
                backend->acquire_with(run.service.tenant, fmt::format("release-probe-{}", run.short_commit()),
                                      exec::JobNeed{}));
      exec::RunRequest place;
      place.name = lease.id;
      place.tenant = run.service.tenant;
      place.dir = lease.dir;
      // The answers stay wrapped as a Result instead of being unpacked with HX_ASSIGN: an early
      // return on a failed probe would skip the release of the lease below.
      auto answers = exec::probe_capabilities(*backend, place, names, kBuildProbeSecs);
      backend->release(lease);
      return answers;
    };
    exec::BackendCapabilities caps = exec::capabilities_for_placement(
        run.service.tenant_store(), name, b.backend, backend->profile().ephemeral, needs, prober, core::now_unix_secs());
    // A failed probe says nothing about what the backend can do, so it is noted apart from the
    // lacking ones and the next candidate is still tried.
    if (caps.probe_error) {
      probe_errors.push_back(caps.probe_error->to_string());
      continue;
    }
    if (exec::provides_all(caps.view, needs)) return name;
    // Asking for one need at a time turns a plain "no" into the names to report, such as "{name}
    // lacks rust-target-aarch64-apple-darwin".
    std::vector<std::string> missing;
    for (const std::string& n : needs)
      if (!exec::provides_all(caps.view, {n})) missing.push_back(n);
    lacking.push_back(fmt::format("{} lacks {}", name, core::joined(missing, ", ")));
  }
  std::string reason = lacking.empty() ? (release.backend ? fmt::format("no usable backend `{}`", *release.backend)
                                                          : std::string("no usable backend"))
                                       : core::joined(lacking, "; ");
  // Probe failures are looked at before the other two waits: while one backend could not be asked,
  // it would be wrong to report that none here can build for the target.
  if (!probe_errors.empty())
    return fail(wait_error(
        fmt::format("{}; {}", reason, core::joined(probe_errors, "; ")),
        fmt::format("placement: a backend here could not be asked whether it can build for {}; it waits until it can be",
                    target)));
  if (target.find("-apple-darwin") != std::string_view::npos)
    return fail(wait_error(
        fmt::format("no macOS backend: {} builds only on a macOS host, and none is configured that can ({})", target,
                    reason),
        fmt::format("no macOS backend: {} builds only on a macOS host, and none here can; it waits until one can",
                    target)));
  return fail(wait_error(reason, fmt::format("placement: no backend here can build for {}; it waits until one can", target)));
}

}  // namespace detail_release_run

std::string release_change_list(const std::filesystem::path& mirror, const std::vector<forge::ForgeRelease>& releases,
                                std::string_view tag, std::string_view version, std::string_view commit) {
  // A version that does not parse leaves this empty; no release then counts as previous and the
  // list falls back to the landed commit.
  const auto mine = parse_version_numbers(version);
  // The release before this one: of the published releases numbered below
  // it, the one with the highest number, wherever the forge lists it.
  const forge::ForgeRelease* previous = nullptr;
  std::vector<uint64_t> previous_numbers;
  for (const auto& r : releases) {
    // A draft has not been published, and the release under this very tag may already be on the
    // forge when an earlier run was cut off, so neither can be the previous one.
    if (r.draft || r.tag == tag) continue;
    std::string_view t = r.tag;
    while (t.starts_with('v')) t.remove_prefix(1);
    const auto theirs = parse_version_numbers(t);
    // Versions are compared as numbers, not as text. For 1.4.10 with 1.4.9, 1.4.2 and 1.5.0 on the
    // forge, 1.5.0 is dropped as higher and 1.4.9 beats 1.4.2. Other series count too, so 1.4.0
    // can follow 1.3.7.
    if (!theirs || !mine || compare_versions(*theirs, *mine) >= 0) continue;
    if (previous && compare_versions(*theirs, previous_numbers) <= 0) continue;
    previous = &r;
    previous_numbers = *theirs;
  }
  // The fallback range covers what the landed commit added over its first parent. For a merge that
  // means the commits it brought in, as --no-merges drops the merge itself.
  std::string range = fmt::format("{}~1..{}", commit, commit);
  // The previous release's target is looked up first because git log fails on an id the mirror
  // does not have, which would lose the list altogether.
  if (previous && zazo::run_git(mirror, {"cat-file", "-e", fmt::format("{}^{{commit}}", previous->target)}))
    range = fmt::format("{}..{}", previous->target, commit);
  auto log = zazo::run_git(mirror, {"log", "--no-merges", "--format=- %s", "-n", "50", range});
  // Git also fails here for a commit with no parent in the fallback range, since `~1` then names
  // nothing. The release goes on with the placeholder, as a change list is not worth stopping for.
  if (!log) return "- (no commits listed)";
  const std::string list(base::trim_unicode_space(*log));
  return list.empty() ? std::string("- (no commits listed)") : list;
}


Result<std::string> publish_release(LandedRun& run, const config::Release& release) {
  using namespace detail_release_run;
  seam::WhyGuard why = seam::push_why("release", "", "");
  TenantService& service = run.service;
  const std::string& repo = run.repo.repo;

  // Numbering.
  const std::filesystem::path mirror = repo_mirror_path(service, repo);
  HX_ASSIGN(ForgeConnection forge, cached_forge_client(service, run.repo, false));
  // This list is read once and kept for the whole run: `draft` below points into it, and the
  // change list picks the previous release from it.
  auto listed = forge.forge->list_releases(repo);
  if (!listed) return fail(releases_unreadable_wait(std::move(listed.error()), release));
  const std::vector<forge::ForgeRelease>& releases = *listed;

  // The lambda joins the two ways this can fail, the fetch and the listing, into one error that is
  // then turned into a wait. The leading `+` lets the forge's tags overwrite differing ones in the
  // mirror; no pruning is asked for, so tags known only to the mirror stay.
  auto tags = [&]() -> Result<std::vector<NumberedCommit>> {
    HX_TRY(zazo::run_git_env(mirror,
                             {"fetch", "-q", "origin",
                              fmt::format("+refs/tags/v{}.*:refs/tags/v{}.*", release.series, release.series)},
                             forge.git_env));
    return release_tags_of_series(mirror, release);
  }();
  if (!tags)
    return fail(wait_error(tags.error().to_string(),
                           fmt::format("the release tags of series {} could not be read, so the next is not "
                                       "numbered; it waits until they can be",
                                       release.series)));
  std::vector<NumberedCommit> numbered = std::move(*tags);
  std::optional<uint64_t> draft_number;
  // A release on another commit reserves its number under "not {commit}", a text that cannot equal
  // a commit id. A published release on this commit makes it count as released. A draft on this
  // commit is unfinished, so its number is set aside, the smallest if there are several.
  for (const auto& r : releases) {
    const auto n = config::release_tag_number(release, r.tag);
    if (!n) continue;
    if (!tag_names_commit(mirror, r.target, r.tag, run.commit)) {
      numbered.push_back(NumberedCommit{*n, fmt::format("not {}", run.commit)});
    } else if (!r.draft) {
      numbered.push_back(NumberedCommit{*n, run.commit});
    } else {
      draft_number = draft_number ? std::min(*draft_number, *n) : *n;
    }
  }
  PickedVersion picked = pick_release_version(release, numbered, run.commit);
  // An unfinished draft keeps its number even when later ones were taken. If other commits hold
  // 1.4.0 to 1.4.2 and 1.4.4, and this commit has a draft v1.4.3, picking alone would give 1.4.5;
  // this line brings it back to 1.4.3, so that the draft is completed instead of a second release
  // being started.
  if (!picked.released && draft_number) picked.version = fmt::format("{}.{}", release.series, *draft_number);
  const std::string& version = picked.version;
  const std::string tag = fmt::format("v{}", version);
  const std::string short_commit = run.short_commit();
  note_step_progress(run, fmt::format("releasing {} as {}", short_commit, tag));

  // The release on the forge.
  const forge::ForgeRelease* draft = nullptr;
  for (const auto& r : releases)
    if (r.tag == tag) {
      // The same tag is not enough: the release must also be on the landed commit, or the builds
      // below would be attached to another commit's release. This one is an error and not a wait,
      // because waiting would not resolve it.
      if (!tag_names_commit(mirror, r.target, r.tag, run.commit))
        return fail(
            "{} is already a release of another commit ({}), not {}: release this commit under another series, or "
            "remove that release",
            tag, r.target.substr(0, 12), short_commit);
      draft = &r;
      break;
    }

  if (picked.released) {
    // An earlier run may have published everything but stopped before latest was moved, so the
    // promotion is repeated from the stored manifest. No build is at hand here, hence the empty
    // list. The signing key is not read on this path.
    if (release.downloads) {
      HX_ASSIGN(exec::BucketConfig bucket, downloads_bucket(run, *release.downloads));
      auto store = bucket_download_store(std::move(bucket));
      HX_ASSIGN(std::optional<DownloadManifest> manifest, read_manifest(*store, version));
      if (manifest) HX_TRY(promote_latest(*store, *manifest, {}));
    }
    tag_release_in_mirror(mirror, tag, run.commit);
    return fmt::format("{} is already released as {}; nothing published", short_commit, tag);
  }

  // Preparing the builds.
  std::unique_ptr<DownloadStore> store;
  std::optional<DownloadManifest> manifest;
  if (release.downloads) {
    HX_ASSIGN(exec::BucketConfig bucket, downloads_bucket(run, *release.downloads));
    store = bucket_download_store(std::move(bucket));
    HX_ASSIGN(manifest, read_manifest(*store, version));
  }
  // True when the step has a bucket but this version has no manifest in it. Builds already
  // attached to the draft must then be fetched back, because the downloads need their bytes.
  const bool downloads_need = store && !manifest;
  HX_ASSIGN(std::string key, landed_secret(run, release.key, "the release signing key"));
  // Clears the key's memory on each way out of the function, including the early returns hidden in
  // HX_TRY and HX_ASSIGN. It holds a reference, so it must be declared after `key` to be destroyed
  // before it.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{key};
  // The key and the deadline are checked before placement and building, so a bad setting is
  // reported at once and not after a long build.
  if (!signing_public_key(key)) return fail("the signing key does not read");
  HX_ASSIGN(uint64_t deadline, config::parse_deadline_secs(release.deadline));

  // Each target's build and signature file names.
  const std::vector<core::TextPair> files = core::signed_asset_names(release.name, release.targets);

  // Placement.
  std::map<std::string, std::string> kept;    // target -> bytes of the tested build
  std::map<std::string, std::string> placed;  // target -> backend to build on
  // Placement runs over all the targets before the first build: if the third has no backend, the
  // run waits without having built the first two. Its skip conditions must match the branches of
  // the gathering loop, or a target could reach a fresh build with no backend chosen.
  for (size_t i = 0; i < release.targets.size(); ++i) {
    const std::string& target = release.targets[i];
    const std::string& file = files[i].first;
    if (carries_build(draft, files[i]) || (manifest && manifest->targets.contains(target))) continue;
    // Only the first target can have a tested build, because release_build_keep sets up the
    // check's job for the front of the target list.
    if (i == 0 && release.check) {
      note_step_progress(run, fmt::format("looking for the tested build of {}", file));
      if (auto bytes = find_tested_build(run, release, file, version)) {
        kept[target] = std::move(*bytes);
        continue;
      }
    }
    HX_ASSIGN(placed[target], place_rebuild(run, release, target));
  }

  // Gathering.
  std::vector<std::string> notes;
  std::vector<TargetBuild> builds;
  for (size_t i = 0; i < release.targets.size(); ++i) {
    const std::string& target = release.targets[i];
    const auto& [file, sig_file] = files[i];
    TargetBuild build{target, file, sig_file, {}, {}};
    // Sources are tried from the most public to the least: the draft's files, the downloads, the
    // tested build, then a fresh one. What users may already have fetched is thus kept, not
    // replaced by a new build of the same version.
    if (carries_build(draft, files[i])) {
      // A skipped target gets no entry in `builds`, so `builds` can be shorter than the target
      // list and must not be indexed by target position.
      if (!downloads_need) {
        notes.push_back(fmt::format("{}: already attached", target));
        continue;
      }
      const forge::ReleaseAsset* artifact = asset_named(draft, file);
      const forge::ReleaseAsset* signature = asset_named(draft, sig_file);
      if (!artifact) return fail("the artifact");
      if (!signature) return fail("the signature");
      HX_ASSIGN(build.bytes, forge.forge->download_asset(repo, *artifact));
      HX_ASSIGN(std::string sig, forge.forge->download_asset(repo, *signature));
      // The forge's copy ends in the newline added on upload; trimming gives back the bare
      // signature that the downloads get.
      build.signature = std::string(base::trim_unicode_space(base::utf8_lossy(sig)));
      notes.push_back(fmt::format("{}: already attached; read back for the downloads", target));
    } else if (manifest && manifest->targets.contains(target)) {
      // The stored signature is taken along with the bytes and nothing is signed again, so the
      // forge and the downloads offer the same pair.
      HX_ASSIGN(DownloadBuild back, read_back_from_downloads(*store, *manifest, target));
      build.bytes = std::move(back.bytes);
      build.signature = std::move(back.signature);
      notes.push_back(fmt::format("{}: already downloadable; read back for the forge", target));
    } else if (auto it = kept.find(target); it != kept.end()) {
      build.bytes = std::move(it->second);
      HX_ASSIGN(build.signature, sign_with_key(key, build.bytes));
      notes.push_back(fmt::format("{}: the tested build of check `{}`, not built again", target, *release.check));
    } else {
      const std::string reason = i == 0 && release.check
                                     ? "no tested build of this commit was kept (its check's result was reused, or it "
                                       "ran elsewhere)"
                                     : "no tested build for this target";
      const std::optional<std::string> script =
          config::release_build_script(release, [&](std::string_view check) { return check_script_of(run.file, check); });
      if (!script) return fail("the release names no build");
      // These are the same two variables that release_build_keep gives the check's job, so a fresh
      // build sees the target and version a tested one would have seen.
      const auto env = step_env(run, {{"HALVORIX_TARGET", target}, {"HALVORIX_RELEASE_VERSION", version}});
      std::vector<std::string> names;
      if (auto p = placed.find(target); p != placed.end()) names.push_back(p->second);
      const Clock::time_point start = Clock::now();
      HX_ASSIGN(StepJobResult job,
                run_step_job(run, fmt::format("building {} for {} again ({})", target, tag, reason), release.backend,
                             names, *script, env, deadline, release.artifact));
      // An empty file counts as no artifact; otherwise it would be signed and published like a
      // real build.
      if (!job.artifact || job.artifact->empty()) return fail("the artifact did not come back");
      build.bytes = std::move(*job.artifact);
      HX_ASSIGN(build.signature, sign_with_key(key, build.bytes));
      notes.push_back(fmt::format("{}: built again in {} s ({})", target,
                                  std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count(),
                                  reason));
    }
    builds.push_back(std::move(build));
  }

  // Publishing: the downloads first, then the forge release.
  if (downloads_need) {
    std::vector<DownloadBuild> down;
    // The bytes are copied rather than moved because the forge upload further down still needs
    // them.
    for (const TargetBuild& b : builds) down.push_back(DownloadBuild{b.target, b.bytes, b.signature});
    note_step_progress(run, fmt::format("publishing {} to the downloads", version));
    HX_ASSIGN(std::string note,
              publish_to_downloads(*store, make_manifest(release.name, version, run.commit, run.seen, down), down));
    notes.push_back(std::move(note));
  } else if (store) {
    // A run cut off after the manifest was written may not have moved
    // latest yet: promotion is tried again with the builds at hand.
    std::vector<DownloadBuild> down;
    for (const TargetBuild& b : builds) down.push_back(DownloadBuild{b.target, b.bytes, b.signature});
    // The manifest can be dereferenced here: a store without a need for downloads means that one
    // was read.
    HX_ASSIGN(bool promoted, promote_latest(*store, *manifest, down));
    if (promoted) notes.push_back(fmt::format("downloads: {} was already published; latest now names it", version));
  }

  std::vector<std::string> build_lines;
  for (const std::string& n : notes) build_lines.push_back(fmt::format("Build, {}.", n));
  const std::string body =
      fmt::format("{} from {}.\n\n{}\n\n{}\n\nlanded_at: {}\n", tag, run.commit,
                  release_change_list(mirror, releases, tag, version, run.commit), core::joined(build_lines, "\n"), run.seen);
  note_step_progress(run, fmt::format("attaching the builds to {}", tag));
  // The uploads below go by the files on the release returned here, not by `draft`, so a file that
  // it already carries is not sent twice.
  HX_ASSIGN(forge::ForgeRelease made, forge.forge->create_release(repo, tag, run.commit, body));
  for (const TargetBuild& b : builds) {
    if (!asset_named(&made, b.sig_file))
      HX_TRY(forge.forge->upload_asset(repo, made, b.sig_file, fmt::format("{}\n", b.signature)));
    if (!asset_named(&made, b.file)) HX_TRY(forge.forge->upload_asset(repo, made, b.file, b.bytes));
  }
  // A failed upload returns before this point, so the release stays a draft until its files are
  // attached, and the next run finds it by its draft number.
  if (made.draft) HX_TRY(forge.forge->edit_release(repo, made));

  // This has to come after publishing. A mirror tag on this commit makes numbering report it as
  // released, so an earlier tag would make the next run stop at "nothing published" with files
  // still missing.
  tag_release_in_mirror(mirror, tag, run.commit);
  poke_channel();
  return fmt::format("{} published; {}", tag, core::joined(notes, "; "));
}

}  // namespace halvorix::daemon
