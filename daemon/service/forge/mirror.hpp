#pragma once
// Each registered repo's bare git mirror under the home, from which the
// daemon reads branch files, builds plans and makes trial merges: made and
// fully synced with the forge at least every 300 seconds per repo, each repo
// at its own point of the period, and in between brought up to date by a
// narrow fetch of the branches a step reads.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"
#include "zazo/smart_http.hpp"

namespace halvorix::daemon {

inline constexpr std::string_view kMirrorRefspec = "+refs/heads/*:refs/heads/*";

// <home>/mirrors/<tenant>/<repo file key>.git
std::filesystem::path repo_mirror_path(const TenantService& service, std::string_view repo);

// Not empty, not beginning with "-", "." or "/", no "..", no trailing "/",
// and only ASCII letters, digits, "-", "_", "." and "/".
bool is_safe_ref_name(std::string_view name);

// The refspecs of a fetch of the named branches into a mirror, in the
// order given: "+refs/heads/{0}:refs/heads/{0}" (forced, so a branch the
// forge rewrote replaces the mirror's). A name that is not a safe ref name
// gets none: it would be read as an option, a glob or a second refspec.
std::vector<std::string> mirror_refspecs(const std::vector<std::string_view>& branches);

// The origin's URLs and fetch refspecs that a mirror's config file names, in
// their order, when the file has only the plain shape git writes ("[section]"
// or "[section \"sub\"]" headers, "\tkey = value" lines with values needing
// no quoting); none for any other shape (an include, a comment, a quoted
// value), which only git can read rightly.
struct MirrorOrigin {
  std::vector<std::string> urls;
  std::vector<std::string> refspecs;
  // The file sets more than the core settings and the origin's URLs and
  // refspecs (an http section, another remote, a URL rewrite).
  bool other_settings = false;
};
std::optional<MirrorOrigin> plain_mirror_origin(std::string_view config);

// Points the mirror's origin at `url` and its fetch refspec at every branch.
// A config file that already says so in its plain shape is read, and no git
// is run.
Status set_mirror_origin(const std::filesystem::path& mirror, std::string_view url);

// Makes `dir` a git repository whose origin is the repo's mirror, or, when
// it is one already, points its origin at the mirror where it names another
// path (a home copied or moved elsewhere keeps its clones' old origin).
Status mirror_clone_origin(TenantService& service, std::string_view repo, const std::filesystem::path& dir);

// Runs `git fetch` in the mirror with `args` (what follows the word "fetch")
// and the forge's git environment. Nothing reads the mirror's FETCH_HEAD and
// the fetch is quiet, so git writes no FETCH_HEAD and makes no forced-update
// check for its output; its housekeeping is started after the fetch only
// when the mirror's measure says it may have work. A failure names the
// fetch by `args`.
Result<std::string> mirror_fetch(const std::filesystem::path& mirror, const std::vector<std::string>& args,
                                 const GitEnv& env);

// The forge's branches and default branch, as `git ls-remote --symref origin
// HEAD refs/heads/*` in the mirror lists them. Over HTTP the daemon lists
// them itself (no git starts) when the mirror's config file holds nothing git
// would heed beyond the origin and the core settings it writes; when it
// cannot (another scheme, a setting it does not follow, any failure) git
// lists them.
Result<zazo::RemoteHeads> list_forge_heads(const std::filesystem::path& mirror, std::string_view url,
                                           const GitEnv& env);

// Creates the mirror when it is missing and brings it up to date with the
// forge: origin, refspec, the forge's branches and default branch in one
// listing (the daemon's own over smart HTTP where it can, else git's), a
// pruning fetch with the forge's git environment unless `known`
// (the mirror's refs as last read, its ref files unchanged since) has every
// branch the listing has at the same commit and no other, and the forge's
// default branch as HEAD. Gives the mirror's path.
Result<std::filesystem::path> sync_repo_mirror(TenantService& service, const Repo& repo,
                                               const ForgeConnection& forge, const MirrorRefs* known = nullptr);

// The period of a repo's full syncs: between two of them a refresh fetches
// only the branches that matter.
inline constexpr uint64_t kNarrowFetchSecs = 300;

// The second of the period at which the repo's full syncs come due, the
// same on every start: from its name, so that the repos of a home come due
// spread over the period rather than all in the same pass.
uint64_t full_sync_phase(std::string_view repo);

// When the repo's next full sync comes due after one at `last` (seconds
// since the epoch): the first second after `last` that falls on the repo's
// phase, so never more than 300 s after it.
uint64_t next_full_sync_at(std::string_view repo, uint64_t last);

// The branches a narrow fetch brings: the repo's targets, its config branch
// (for `config: branch`), each open change's target and its head branch
// (unless `heads` already has it at the change's head), the target each of
// the repo's branch files names, the branches of its wanted list and of its
// followed list; only names safe in a ref, in byte order.
std::set<std::string> narrow_fetch_set(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                       const std::vector<OpenChange>& own,
                                       const std::map<std::string, std::string>& heads);

// The branches of a narrow fetch set that `refs` (the mirror after its last
// refresh) lacks and that no open change of `own` comes from or goes to:
// the last full sync found them absent from the forge.
std::set<std::string> known_gone_branches(const std::set<std::string>& set, const std::vector<OpenChange>& own,
                                          const MirrorRefs& refs);

// Notes that the repo was marked due (a delivery, a poke, an ask, ...): its
// next refresh fetches.
void note_fetch_owed(TenantService& service, std::string_view repo);

// Brings the mirror up to date for a repo step: until the repo's next full
// sync comes due (next_full_sync_at, at most 300 seconds after the last) a
// fetch of the branches that matter, and when it fails, one without those
// known gone (`own` is the repo's own open changes, `refs` the mirror's refs
// before the fetch); else, or when that fetch fails, a full sync, whose
// start time is then kept. A repo whose webhook is live (`hooked`) fetches
// nothing until then while nothing was noted owed since its last fetch: its
// deliveries say what moved, and the full sync (a listing, and a fetch only
// when the forge's branches are not the mirror's) finds what one missed.
Result<std::filesystem::path> refresh_mirror(TenantService& service, const Repo& repo, const ForgeConnection& forge,
                                             const std::vector<OpenChange>& own, const MirrorRefs* refs,
                                             bool hooked = false);

}  // namespace halvorix::daemon
