/*
 * Gathers the commits under test in a scratch bare repository, writes them out as one or two git
 * bundles, and generates the shell text that unpacks them on the job's machine. The shallow road
 * cuts history at the merge base and ships the bundle with a shallow list. The base road reads the
 * clone's objects in place and splits history at an anchor commit, whose bundle is cached and
 * shared between packs. The staging list and the script both decide by the pack's base_bundle and
 * has_repo_bundle, so the file names they use must change together.
 */
#include "exec/commit_pack.hpp"

#include "exec/backends_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "core/text_helpers.hpp"
#include "exec/decimal.hpp"
#include "exec/list_builders.hpp"
#include "zazo/git_process.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::exec {

namespace fs = std::filesystem;

namespace detail_commit_pack {

uint64_t epoch_secs() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s > 0 ? uint64_t(s) : 0;
}

// A value here means git exited with zero: a failed start and a nonzero exit both become errors,
// so callers need not look at the status.
Result<zazo::GitExit> git_run(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> full{"-C", dir.string()};
  full.insert(full.end(), args.begin(), args.end());
  auto ran = zazo::spawn_git({}, full);
  if (!ran) return fail(std::move(ran.error()).context("running git"));
  if (!ran->success())
    return fail("git {}: {}", args.empty() ? std::string() : args.front(),
                base::trim_unicode_space(base::utf8_lossy(ran->err)));
  return ran;
}

// For questions where "none" is a normal answer: a git failure and blank output both give nothing,
// so the caller cannot tell them apart.
std::optional<std::string> trimmed_answer(const fs::path& dir, const std::vector<std::string>& args) {
  auto out = git_out_in(dir, args);
  if (!out) return std::nullopt;
  std::string t(base::trim_unicode_space(*out));
  if (t.empty()) return std::nullopt;
  return t;
}

// With --octopus git gives an ancestor common to all the commits; without it, git would compare
// the first with a merge of the rest. A single commit is its own base.
std::optional<std::string> merge_base(const fs::path& clone, const std::vector<std::string>& commits) {
  std::vector<std::string> args{"merge-base", "--octopus"};
  args.insert(args.end(), commits.begin(), commits.end());
  return trimmed_answer(clone, args);
}

// The commit first, then each further commit that differs from it.
std::vector<std::string> commits_to_test(std::string_view commit, const std::vector<std::string>& further) {
  // The order matters later: index 0 is pinned as c0, and index 1 is where pack_with_base starts
  // its search for the anchor.
  std::vector<std::string> out{std::string(commit)};
  for (const std::string& c : further)
    if (c != commit) out.push_back(c);
  return out;
}

Status write_lines(const fs::path& path, const std::set<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail("writing {}: {}", path.string(), std::strerror(errno));
  out << text;
  // Closed before the check, so that an error in flushing the buffered text is seen too.
  out.close();
  if (!out) return fail("writing {}: {}", path.string(), std::strerror(errno));
  return ok();
}

// A file that cannot be opened reads as an empty set, which is what pack_shallow needs when the
// fetch left no shallow list.
std::set<std::string> read_lines(const fs::path& path) {
  std::set<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.insert(line);
  }
  return out;
}

Status fetch_and_pin(const fs::path& repo, const std::string& url, const std::vector<std::string>& commits,
                     const std::vector<std::string>& refs, std::optional<uint64_t> depth) {
  std::vector<std::string> args{"fetch", "-q"};
  if (depth) args.push_back(fmt::format("--depth={}", *depth));
  args.push_back("--no-tags");
  args.push_back(url);
  args.insert(args.end(), commits.begin(), commits.end());
  args.insert(args.end(), refs.begin(), refs.end());
  HX_TRY(git_in(repo, args));
  // Fetching a bare hash leaves no ref behind, and the later "--all" walks start from refs, so
  // each commit gets one: refs/halvorix/c0, c1 and so on.
  for (size_t i = 0; i < commits.size(); ++i)
    HX_TRY(git_in(repo, {"update-ref", fmt::format("refs/halvorix/c{}", i), commits[i]}));
  return ok();
}

Result<std::string> clone_url(const fs::path& clone) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(clone, ec);
  if (ec) return fail(Error::make("{}", ec.message()).context(fmt::format("the clone {}", clone.string())));
  return "file://" + canonical.string();
}

constexpr uint64_t kBaseBundleAge = 172'800;

// Base bundles older than two days; a time that does not read, or lies
// ahead, keeps its file.
void prune_bundle_cache(const fs::path& cache) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
    // The prefix also matches the "base-….bundle.tmp-…" files an interrupted pack left, so those
    // age out as well.
    if (!it->path().filename().string().starts_with("base-")) continue;
    // Each file has its own error code, because an error in `ec` would end the walk.
    std::error_code tec;
    const auto t = it->last_write_time(tec);
    if (tec || t > now) continue;
    if (now - t > std::chrono::seconds(kBaseBundleAge)) {
      std::error_code rec;
      fs::remove(it->path(), rec);
    }
  }
}

}  // namespace detail_commit_pack

Pack::Pack(Pack&& other) noexcept
    : dir(std::move(other.dir)),
      base(std::move(other.base)),
      base_bundle(std::move(other.base_bundle)),
      has_repo_bundle(other.has_repo_bundle) {
  // A moved-from path need not be empty. Clearing it keeps the old object's destructor from
  // deleting the directory the new one now owns.
  other.dir.clear();
}

// Destroying the current value first removes its scratch directory; the object is then rebuilt in
// place. The move constructor must stay noexcept, or a throw would leave a destroyed object
// behind.
Pack& Pack::operator=(Pack&& other) noexcept {
  if (this != &other) {
    this->~Pack();
    new (this) Pack(std::move(other));
  }
  return *this;
}

// An empty `dir` owns nothing. A base bundle in the cache lies outside `dir`, so it outlives the
// pack.
Pack::~Pack() {
  if (dir.empty()) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

Result<Pack> make_pack_dir() {
  // Separates packs made by one process within the same second: the names end in -0, then -1.
  static std::atomic<uint64_t> seq{0};
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  const fs::path dir =
      tmp / fmt::format("halvorix-pack-{}-{}-{}", ::getpid(), detail_commit_pack::epoch_secs(), seq.fetch_add(1));
  // mkdir fails when the name exists, so a directory made by someone else is never taken over. The
  // pack gets its `dir` only after this, so a failure here deletes nothing.
  if (::mkdir(dir.c_str(), 0700) != 0)
    return fail(Error::make("{}", std::strerror(errno)).context(fmt::format("making {}", dir.string())));
  Pack pack;
  pack.dir = dir;
  return pack;
}

Status git_in(const fs::path& dir, const std::vector<std::string>& args) {
  HX_TRY(detail_commit_pack::git_run(dir, args));
  return ok();
}

Result<std::string> git_out_in(const fs::path& dir, const std::vector<std::string>& args) {
  HX_ASSIGN(zazo::GitExit ran, detail_commit_pack::git_run(dir, args));
  return base::utf8_lossy(ran.out);
}

std::vector<std::string> extra_fetch_refs(const fs::path& clone, std::string_view commit,
                                          const std::vector<std::string>& extra) {
  std::vector<std::string> out = extra;
  // With --abbrev=0 git prints the bare tag name, without a commit count or hash. A history
  // without tags makes git fail, which simply adds nothing.
  if (auto tag = detail_commit_pack::trimmed_answer(clone, {"describe", "--tags", "--abbrev=0", std::string(commit)}))
    out.push_back(*tag);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<std::vector<std::string>> shallow_boundary(const fs::path& clone, const std::vector<std::string>& commits) {
  const auto base = detail_commit_pack::merge_base(clone, commits);
  if (!base) return std::vector<std::string>{};
  std::vector<std::string> args{"rev-list", "--parents"};
  args.insert(args.end(), commits.begin(), commits.end());
  // Leaves out everything reachable from the base's parents but keeps the base. Take Z-A-B, with
  // P1 and P2 on B and the merge M of both: the listing holds M, P1, P2 and B. Only A is named as
  // a parent without being listed, so B is the boundary.
  args.push_back("^" + *base + "^@");
  HX_ASSIGN(const std::string listed, git_out_in(clone, args));
  // The words are views into `listed`, which must stay unchanged until the boundary is built as
  // strings.
  std::vector<std::vector<std::string_view>> lines = output_lines_words(listed);
  std::erase_if(lines, [](const auto& words) { return words.empty(); });
  std::set<std::string_view> listed_commits;
  for (const auto& words : lines) listed_commits.insert(words[0]);
  // The boundary: the children of the parents the listing does not hold.
  std::set<std::string, std::less<>> outside;
  for (const auto& words : lines)
    for (size_t i = 1; i < words.size(); ++i)
      if (!listed_commits.contains(words[i])) outside.emplace(words[i]);
  std::vector<std::string> boundary = children_of(lines, outside);
  std::sort(boundary.begin(), boundary.end());
  boundary.erase(std::unique(boundary.begin(), boundary.end()), boundary.end());
  return boundary;
}

Result<Pack> pack_shallow(const fs::path& clone, std::string_view commit, const std::vector<std::string>& further,
                          const std::vector<std::string>& extra) {
  using namespace detail_commit_pack;
  HX_ASSIGN(Pack pack, make_pack_dir());
  HX_TRY(git_in(pack.dir, {"init", "-q", "--bare", "repo.git"}));
  const fs::path repo = pack.dir / "repo.git";
  HX_ASSIGN(const std::string url, clone_url(clone));
  const std::vector<std::string> commits = commits_to_test(commit, further);

  const std::optional<std::string> base = merge_base(clone, commits);
  // A depth of 1 is the tips alone, used without a merge base. Otherwise the commits above the
  // base, plus one for the base, bound the distance to it. In the example of shallow_boundary, M
  // counts 3 (M, P1, P2) and each parent 1, so the depth is 4.
  uint64_t depth = 1;
  if (base)
    for (const std::string& c : commits)
      if (auto count = trimmed_answer(clone, {"rev-list", "--count", *base + ".." + c}))
        if (auto n = read_u64(*count)) depth = std::max(depth, *n + 1);

  HX_TRY(fetch_and_pin(repo, url, commits, extra_fetch_refs(clone, commit, extra), depth));

  HX_ASSIGN(const std::vector<std::string> boundary, shallow_boundary(clone, commits));
  const fs::path shallow = repo / "shallow";
  // One depth for all the tips can reach past the base: at depth 4, P1 is level 1, B 2, A 3 and Z
  // 4, so the fetch cuts at Z while the boundary is B.
  if (!boundary.empty()) {
    std::set<std::string> list = read_lines(shallow);
    list.insert(boundary.begin(), boundary.end());
    // The joined list must be on disk before rev-list runs, since git reads it to know where
    // history ends.
    HX_TRY(write_lines(shallow, list));
    HX_ASSIGN(const std::string all, git_out_in(repo, {"rev-list", "--all"}));
    std::set<std::string> held;
    for (std::string_view line : core::output_lines(all, true))
      if (!line.empty()) held.emplace(base::trim_unicode_space(line));
    // Drops the cuts that no ref reaches any more. In the example the list is B and Z; with
    // history now ending at B, Z is not listed and only B stays.
    std::set<std::string> kept;
    for (const std::string& c : list)
      if (held.contains(c)) kept.insert(c);
    HX_TRY(write_lines(shallow, kept));
  }
  // The path is relative to repo.git, so the bundle lands in the pack's directory. It comes after
  // the final shallow list because the bundle follows the same cuts.
  HX_TRY(git_in(repo, {"bundle", "create", "-q", "../repo.bundle", "--all"}));
  std::error_code ec;
  // Git keeps no shallow file when nothing was cut, but staged_files names one for every shallow
  // pack, so an empty one is made.
  if (!fs::exists(shallow, ec)) HX_TRY(write_lines(shallow, {}));
  pack.base = base;
  return pack;
}

Result<Pack> pack_with_base(const fs::path& clone, std::string_view commit, const std::vector<std::string>& further,
                            const std::vector<std::string>& extra, uint64_t now_secs) {
  using namespace detail_commit_pack;
  HX_ASSIGN(Pack pack, make_pack_dir());
  HX_TRY(git_in(pack.dir, {"init", "-q", "--bare", "repo.git"}));
  const fs::path repo = pack.dir / "repo.git";
  // In a linked worktree the objects live in the main repository, which the common directory
  // names. It is asked for as an absolute path because git reads a relative alternate from the
  // scratch repository's own objects directory.
  HX_ASSIGN(const std::string common, git_out_in(clone, {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
  {
    // Must be written before the fetch: it lets git find the clone's objects where they are,
    // without copying them.
    const fs::path alternates = repo / "objects" / "info" / "alternates";
    std::ofstream out(alternates, std::ios::binary | std::ios::trunc);
    out << base::trim_unicode_space(common) << "/objects\n";
    out.close();
    if (!out) return fail("writing {}: {}", alternates.string(), std::strerror(errno));
  }
  HX_ASSIGN(const std::string url, clone_url(clone));
  const std::vector<std::string> commits = commits_to_test(commit, further);
  HX_TRY(fetch_and_pin(repo, url, commits, extra_fetch_refs(clone, commit, extra), std::nullopt));

  const std::string start = commits.size() > 1 ? commits[1] : commits[0];
  // Rounds down to the start of the UTC day, so packs made on one day look for the same anchor:
  // 1,700,000,000 becomes 1,699,920,000.
  const uint64_t midnight = now_secs - now_secs % 86'400;
  HX_ASSIGN(const std::string anchor_out,
            git_out_in(repo, {"rev-list", "-1", "--first-parent", fmt::format("--before=@{}", midnight), start}));
  const std::string anchor(base::trim_unicode_space(anchor_out));
  // No commit is old enough, so the whole history becomes the base bundle. has_repo_bundle stays
  // false, or the same file would be staged twice.
  if (anchor.empty()) {
    HX_TRY(git_in(repo, {"bundle", "create", "-q", "../repo.bundle", "--all"}));
    pack.base_bundle = pack.dir / "repo.bundle";
    return pack;
  }
  const fs::path cache =
      (backends_state_dir() ? *backends_state_dir() : fs::temp_directory_path()) / "bundles";
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) return fail("making {}: {}", cache.string(), ec.message());
  // The name carries the anchor's hash, so an existing file already holds that history and is
  // reused.
  const fs::path bundle = cache / fmt::format("base-{}.bundle", anchor);
  if (!fs::exists(bundle, ec)) {
    // A bundle records refs, so the anchor needs one while its bundle is made; it is deleted below
    // so that the later "--all" does not take it in.
    HX_TRY(git_in(repo, {"update-ref", "refs/halvorix/anchor", anchor}));
    // Written beside its final place and renamed, so other packs never see a half-written bundle.
    // The pack directory's name keeps two writers apart.
    const fs::path tmp = cache / fmt::format("base-{}.bundle.tmp-{}", anchor, pack.dir.filename().string());
    HX_TRY(git_in(repo, {"bundle", "create", "-q", tmp.string(), "refs/halvorix/anchor"}));
    fs::rename(tmp, bundle, ec);
    if (ec) return fail("moving {} into place: {}", tmp.string(), ec.message());
    HX_TRY(git_in(repo, {"update-ref", "-d", "refs/halvorix/anchor"}));
    prune_bundle_cache(cache);
  }
  pack.base_bundle = bundle;
  // Git refuses to create an empty bundle, so it is first asked whether any commit lies beyond the
  // anchor.
  HX_ASSIGN(const std::string newer, git_out_in(repo, {"rev-list", "-1", "--all", "^" + anchor}));
  if (base::trim_unicode_space(newer).empty()) return pack;
  HX_TRY(git_in(repo, {"bundle", "create", "-q", "../repo.bundle", "--all", "^" + anchor}));
  pack.has_repo_bundle = true;
  return pack;
}

std::vector<StagedPath> staged_files(const Pack& pack) {
  if (!pack.base_bundle)
    return {{"halvorix-repo.bundle", pack.dir / "repo.bundle"}, {"halvorix-shallow", pack.dir / "repo.git" / "shallow"}};
  std::vector<StagedPath> out{{"halvorix-base.bundle", *pack.base_bundle}};
  if (pack.has_repo_bundle) out.emplace_back("halvorix-repo.bundle", pack.dir / "repo.bundle");
  return out;
}

std::string bundle_prepare_script(const Pack& pack, std::string_view commit) {
  // Keeps git hooks from running during the preparation.
  constexpr std::string_view g = "git -c core.hooksPath=/dev/null";
  std::string s = "(\n  set -e\n";
  s += fmt::format("  [ -d .git ] || {} init -q .\n", g);
  // Copies every ref under its own name, the pins included; the plus sign lets it replace values
  // from an earlier preparation in the same directory.
  auto fetch = [&](std::string_view file) {
    s += fmt::format("  {} fetch -q --no-tags \"$HALVORIX_CONTEXT/{}\" '+refs/*:refs/*'\n", g, file);
  };
  if (!pack.base_bundle) {
    // The list must be there before the fetch: the bundle's oldest commits name parents it does
    // not hold, and git would reject them as missing.
    s += "  cp \"$HALVORIX_CONTEXT/halvorix-shallow\" .git/shallow\n";
    fetch("halvorix-repo.bundle");
    s += fmt::format("  {} checkout -q --detach -f {}\n", g, commit);
    // Asks git whether the merge base can still be reached from the commit through the cut
    // history.
    if (pack.base) s += fmt::format("  {} merge-base --is-ancestor {} {}\n", g, *pack.base, commit);
  } else {
    // This pack brings uncut history, and a list left by an earlier shallow preparation would
    // still hide part of it.
    s += "  rm -f .git/shallow\n";
    fetch("halvorix-base.bundle");
    // Comes second because this bundle was made with "^anchor": git accepts it only once the base
    // bundle has supplied that commit.
    if (pack.has_repo_bundle) fetch("halvorix-repo.bundle");
    s += fmt::format("  {} checkout -q --detach -f {}\n", g, commit);
  }
  s += fmt::format(") || {{ echo \"halvorix: infra: could not fetch {} from its bundle\"; exit 97; }}\n", commit);
  return s;
}

}  // namespace halvorix::exec
