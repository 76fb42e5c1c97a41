#include "core/text_helpers.hpp"
#include "daemon/service/forge/mirror_queries.hpp"

#include <charconv>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "base/text.hpp"
#include "bound/child_process.hpp"
#include "bound/fault_marks.hpp"
#include "bound/guarded.hpp"
#include "config/branch_load.hpp"
#include "config/branch_queries.hpp"
#include "config/event_checks.hpp"
#include "config/repo_file.hpp"
#include "core/error_records.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/moves/lineage.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "zazo/hardened.hpp"
#include "zazo/merge.hpp"
#include "zazo/zazo_store.hpp"

namespace halvorix::daemon {

namespace detail_mirror_queries {

std::vector<std::string_view> text_lines(std::string_view text) {
  auto lines = core::output_lines(text, true);
  std::erase(lines, std::string_view{});
  return lines;
}

template <class Map>
void bound_cache(Map& map) {
  if (map.size() > 10000) map.clear();
}

// The branch a bare mirror's HEAD names. The HEAD file of the files
// backend says "ref: refs/heads/<name>" and is read as it stands, which
// spares a git on every pass; anything else (a detached HEAD, a ref outside
// the branches, another refs backend's stand-in) is asked of git.
std::optional<std::string> head_branch_of(const std::filesystem::path& mirror) {
  std::ifstream in(mirror / "HEAD");
  std::string line;
  if (in && std::getline(in, line)) {
    constexpr std::string_view prefix = "ref: refs/heads/";
    std::string_view name(line);
    if (name.starts_with(prefix)) {
      name.remove_prefix(prefix.size());
      if (!name.empty() && name != ".invalid" && name.find_first_of(" \t\r") == std::string_view::npos &&
          in.peek() == std::char_traits<char>::eof())
        return std::string(name);
    }
  }
  if (auto head = zazo::hardened_git_text(mirror, {"symbolic-ref", "--short", "HEAD"}); head && !head->empty())
    return *head;
  return std::nullopt;
}

// What was read from a mirror's objects, which never change under their
// ids: the `.ci/` listing of a commit and the branch file of a blob, by
// mirror. Emptied when full.
constexpr size_t kKeptReads = 20000;
using ListingKey = std::pair<std::string, std::string>;  // mirror, commit
bound::Guarded<std::map<ListingKey, std::map<std::string, std::string>>>& kept_listings() {
  static auto* kept =
      new bound::Guarded<std::map<ListingKey, std::map<std::string, std::string>>>(bound::leaf_lock_level);
  return *kept;
}
using FileKey = std::pair<std::string, std::string>;  // mirror, blob "\n" stem
bound::Guarded<std::map<FileKey, std::shared_ptr<const Result<MoveBranchFile>>>>& kept_files() {
  static auto* kept =
      new bound::Guarded<std::map<FileKey, std::shared_ptr<const Result<MoveBranchFile>>>>(bound::leaf_lock_level);
  return *kept;
}

}  // namespace detail_mirror_queries

std::optional<std::string> snapshot_tip(const MirrorRefs* refs, std::string_view name) {
  if (!refs) return std::nullopt;
  if (auto it = refs->remotes.find(std::string(name)); it != refs->remotes.end()) return it->second;
  if (auto it = refs->heads.find(std::string(name)); it != refs->heads.end()) return it->second;
  return std::nullopt;
}

namespace detail_mirror_queries {

// One line of the stamp: the path below the mirror, inode, size and change
// time.
void add_stamp_line(std::vector<std::string>& lines, std::string_view relative, const struct stat& st) {
  std::string line;
  line.reserve(relative.size() + 4 * 21);
  line.append(relative);
  const auto number = [&](char before, auto value) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    line.push_back(before);
    line.append(digits, written.ptr);
  };
  number(' ', st.st_ino);
  number(' ', st.st_size);
  number(' ', st.st_ctim.tv_sec);
  number('.', st.st_ctim.tv_nsec);
  lines.push_back(std::move(line));
}

// The entries below the open folder `dir` (named `relative` below the
// mirror), folders walked into (links to folders are not), each stated by
// its name in the folder; `watch` is told of each folder below before it is
// read. False when a folder cannot be read.
bool stamp_folder(int dir, const std::string& relative, std::vector<std::string>& lines,
                  const std::function<void(const std::string&)>& watch) {
  DIR* d = ::fdopendir(dir);
  if (!d) {
    ::close(dir);
    return false;
  }
  bool whole = true;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string path;
    path.reserve(relative.size() + 1 + name.size());
    path.append(relative).append("/").append(name);
    add_stamp_line(lines, path, st);
    if (S_ISDIR(st.st_mode)) {
      watch(path);
      const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 || !stamp_folder(sub, path, lines, watch)) {
        whole = false;
        break;
      }
    }
    errno = 0;
  }
  if (whole && errno != 0) whole = false;
  ::closedir(d);
  return whole;
}

}  // namespace detail_mirror_queries

namespace detail_mirror_queries {

// The thread's round: whether one lives, and the last stamp it took.
struct StampRound {
  bool on = false;
  bool held = false;
  std::string mirror;
  std::string stamp;
  bound::ChildTurns turns;
};
StampRound& stamp_round() {
  thread_local StampRound round;
  return round;
}

std::string take_ref_files_stamp(const std::filesystem::path& mirror);

// What the folders of the mirrors' ref files were told since each mirror's
// last stamp. One inotify instance of the process watches every folder a
// stamp read: the mirror's own (HEAD, packed-refs) and each folder under
// refs/ and reftable/. The kernel tells of every change to an entry of a
// watched folder as it is made (a file written in place or given new times
// as well as one renamed into place, made or removed, and the folder itself
// removed or moved); while nothing was told of a mirror since its last
// stamp, that stamp stands and no file is stated. Without the instance (its
// limit reached) every stamp reads the files.
class RefFilesWatch {
 public:
  static RefFilesWatch& get() {
    static auto* watch = new RefFilesWatch();
    return *watch;
  }

  // The stamp that stands for the mirror, when one does; else the count of
  // what was told of it, which the walk hands to `keep`.
  struct Asked {
    std::optional<std::string> stamp;
    uint64_t told = 0;
    bool on = false;
  };
  Asked ask(const std::string& mirror) {
    if (fd_ < 0) return {};
    auto state = state_.lock();
    drain(*state);
    const Kept& k = state->kept[mirror];
    if (k.stamp && k.stamp_told == k.told) return {k.stamp, k.told, true};
    return {std::nullopt, k.told, true};
  }
  // Watches a folder of the mirror, before it is read; false when it cannot.
  bool watch(const std::string& mirror, const std::filesystem::path& folder) {
    constexpr uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                               IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), kMask);
    if (wd < 0) return false;
    state_.lock()->mirrors_of[wd].insert(mirror);
    return true;
  }
  // Keeps the stamp of a walk that began when `told` had been told and
  // watched every folder it read; a walk that could not watch one drops
  // what was kept. What was told while the walk ran leaves the next ask to
  // walk again.
  void keep(const std::string& mirror, uint64_t told, const std::string& stamp, bool watched) {
    auto state = state_.lock();
    drain(*state);
    Kept& k = state->kept[mirror];
    if (!watched || stamp.empty()) {
      k.stamp.reset();
      return;
    }
    if (k.stamp && k.stamp_told > told) return;
    k.stamp = stamp;
    k.stamp_told = told;
  }

 private:
  struct Kept {
    uint64_t told = 0;
    std::optional<std::string> stamp;
    uint64_t stamp_told = 0;
  };
  struct State {
    std::map<int, std::set<std::string>> mirrors_of;  // watch -> the mirrors it is a folder of
    std::map<std::string, Kept> kept;
  };

  RefFilesWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), state_(bound::uncounted, bound::leaf_lock_level) {}

  // Takes in what the kernel told: each change counts for the mirrors of
  // its folder, a lost event for every mirror.
  void drain(State& state) {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) {
          for (auto& [mirror, k] : state.kept) ++k.told;
          continue;
        }
        auto it = state.mirrors_of.find(e->wd);
        if (it == state.mirrors_of.end()) continue;
        for (const std::string& mirror : it->second) ++state.kept[mirror].told;
        if (e->mask & IN_IGNORED) state.mirrors_of.erase(it);
      }
    }
  }

  const int fd_;
  bound::Guarded<State> state_;
};

}  // namespace detail_mirror_queries

MirrorStampRound::MirrorStampRound() {
  auto& round = detail_mirror_queries::stamp_round();
  if (!round.on) round.on = outer_ = true;
}

MirrorStampRound::~MirrorStampRound() {
  if (!outer_) return;
  auto& round = detail_mirror_queries::stamp_round();
  round.on = round.held = false;
  round.mirror.clear();
  round.stamp.clear();
}

std::string mirror_ref_files_stamp(const std::filesystem::path& mirror) {
  auto& round = detail_mirror_queries::stamp_round();
  if (!round.on) return detail_mirror_queries::take_ref_files_stamp(mirror);
  // The children's count before the files are read: a child started while
  // they are read leaves the next ask to read them again.
  const bound::ChildTurns turns = bound::child_turns();
  if (round.held && turns.none_alive() && round.turns == turns && round.mirror == mirror.native()) return round.stamp;
  std::string stamp = detail_mirror_queries::take_ref_files_stamp(mirror);
  round.held = !stamp.empty();
  round.mirror = mirror.native();
  round.stamp = stamp;
  round.turns = turns;
  return stamp;
}

std::string detail_mirror_queries::take_ref_files_stamp(const std::filesystem::path& mirror) {
  RefFilesWatch& files_watch = RefFilesWatch::get();
  const RefFilesWatch::Asked asked = files_watch.ask(mirror.native());
  if (asked.stamp) return *asked.stamp;
  // Each folder is watched before it is read: a change made while the walk
  // reads is told to the next ask.
  bool watched = asked.on && files_watch.watch(mirror.native(), mirror);
  const std::function<void(const std::string&)> watch = [&](const std::string& relative) {
    if (watched) watched = files_watch.watch(mirror.native(), mirror / relative);
  };
  std::vector<std::string> lines;
  const auto note = [&](const char* name) {
    struct stat st {};
    if (::lstat((mirror / name).c_str(), &st) == 0) detail_mirror_queries::add_stamp_line(lines, name, st);
  };
  note("HEAD");
  note("packed-refs");
  for (const char* root : {"refs", "reftable"}) {
    std::error_code ec;
    if (!std::filesystem::exists(mirror / root, ec)) continue;
    (void)note(root);
    watch(root);
    // Each entry is stated by its name in its open folder, not by its whole
    // path: the walk of the path is the larger part of a stat.
    const int dir = ::open((mirror / root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || !detail_mirror_queries::stamp_folder(dir, root, lines, watch)) {
      if (asked.on) files_watch.keep(mirror.native(), asked.told, {}, false);
      return {};
    }
  }
  std::sort(lines.begin(), lines.end());
  size_t size = 0;
  for (const std::string& line : lines) size += line.size() + 1;
  std::string out;
  out.reserve(size);
  for (const std::string& line : lines) out.append(line).push_back('\n');
  if (asked.on) files_watch.keep(mirror.native(), asked.told, out, watched);
  return out;
}

std::shared_ptr<const MirrorRefs> current_mirror_refs(const std::filesystem::path& mirror,
                                                      std::shared_ptr<const MirrorRefs> stored) {
  std::string stamp = mirror_ref_files_stamp(mirror);
  if (stored && !stamp.empty() && stored->stamp == stamp) return stored;
  auto snap = mirror_refs_snapshot(mirror);
  if (!snap) return nullptr;
  snap->stamp = std::move(stamp);
  return std::make_shared<const MirrorRefs>(std::move(*snap));
}

std::optional<MirrorRefs> mirror_refs_snapshot(const std::filesystem::path& mirror) {
  auto listed = zazo::hardened_git_text(
      mirror, {"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads/", "refs/halvorix/b/",
               "refs/remotes/origin/"});
  if (!listed) return std::nullopt;
  MirrorRefs refs;
  for (std::string_view line : detail_mirror_queries::text_lines(*listed)) {
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, sp);
    const std::string_view name = line.substr(sp + 1);
    if (name.starts_with("refs/heads/")) refs.heads.emplace(std::string(name.substr(11)), std::string(id));
    else if (name.starts_with("refs/halvorix/b/")) refs.kept.emplace(id);
    else if (name.starts_with("refs/remotes/origin/") && name != "refs/remotes/origin/HEAD")
      refs.remotes.emplace(std::string(name.substr(20)), std::string(id));
  }
  refs.head_branch = detail_mirror_queries::head_branch_of(mirror);
  return refs;
}

std::shared_ptr<const MirrorRefs> stored_mirror_refs(TenantService& service, std::string_view repo) {
  auto refs = service.mirror_refs.read();
  auto it = refs->find(std::string(repo));
  return it == refs->end() ? nullptr : it->second;
}

Result<std::optional<std::string>> branch_head_sha(TenantService& service, std::string_view repo,
                                                   const std::filesystem::path& mirror, std::string_view branch) {
  if (!is_safe_ref_name(branch)) return std::optional<std::string>{};
  if (auto refs = stored_mirror_refs(service, repo)) {
    auto it = refs->heads.find(std::string(branch));
    if (it != refs->heads.end()) return std::optional<std::string>(it->second);
  }
  auto got = zazo::hardened_git_command(
      mirror, {"rev-parse", "--verify", "-q", fmt::format("refs/heads/{}^{{commit}}", branch)});
  if (!got) return fail(std::move(got.error()));
  if (!got->ok || !base::is_full_hex_id(got->text)) return std::optional<std::string>{};
  return std::optional<std::string>(got->text);
}

bool is_ancestor_cached(TenantService& service, std::string_view repo, const std::filesystem::path& mirror,
                        std::string_view a, std::string_view b) {
  if (!base::is_full_hex_id(a) || !base::is_full_hex_id(b)) return false;
  // The lineage of the repo's open changes settles most questions without
  // starting git; only what it leaves undecided goes to the zazo store,
  // whose answer is final (and remembered in the repo's journal).
  switch (cached_ancestry(service, repo, a, b)) {
    case Ancestry::yes: return true;
    case Ancestry::no: return false;
    case Ancestry::undecided: break;
  }
  // Questions about heads already merged into a target, and about the tips,
  // are settled together by one listing below the tips.
  switch (deep_ancestry(service, repo, mirror, a, b)) {
    case Ancestry::yes: return true;
    case Ancestry::no: return false;
    case Ancestry::undecided: break;
  }
  return zazo::cached_is_ancestor(service.plans.zazo_store, service.tenant_store(),
                                  zazo::PlansRepo{std::string(repo), repo_file_key(repo)}, mirror, a, b);
}


namespace detail_mirror_queries {

// The key a kept merge is looked up by, in texts this thread keeps for it:
// a lookup makes no copy of its parts once they have grown.
const std::tuple<std::string, std::string, std::string>& probe_key(std::string_view repo, std::string_view head,
                                                                   std::string_view base) {
  thread_local std::tuple<std::string, std::string, std::string> key;
  std::get<0>(key).assign(repo);
  std::get<1>(key).assign(head);
  std::get<2>(key).assign(base);
  return key;
}

}  // namespace detail_mirror_queries

std::optional<MergeProbe> kept_trial_merge(TenantService& service, std::string_view repo, std::string_view head,
                                           std::string_view base) {
  const auto& key = detail_mirror_queries::probe_key(repo, head, base);
  auto probes = service.merge_probes.read();
  auto it = probes->find(key);
  if (it == probes->end()) return std::nullopt;
  return it->second;
}

bool trial_merge_kept(TenantService& service, std::string_view repo, std::string_view head, std::string_view base) {
  const auto& key = detail_mirror_queries::probe_key(repo, head, base);
  return service.merge_probes.read()->contains(key);
}

Result<MergeProbe> trial_merge(TenantService& service, std::string_view repo, const std::filesystem::path& mirror,
                               std::string_view head, std::string_view base, const zazo::Identity& identity) {
  if (!base::is_full_hex_id(head) || !base::is_full_hex_id(base)) return fail("a trial merge takes two commit ids");
  if (auto kept = kept_trial_merge(service, repo, head, base)) return std::move(*kept);
  // The merge the merge train makes of the same pair (the base first, the
  // head second, dated by the head), so that a verdict booked for it is
  // found by the train, and one the train booked by move judging. It is
  // made through the repo's zazo store, as the planner and the train make
  // theirs: a pair one of them merged already starts no git here, and one
  // merged here none there.
  auto made_merge = zazo::cached_merge(service.plans.zazo_store, service.tenant_store(),
                                       zazo::PlansRepo{std::string(repo), repo_file_key(repo)}, mirror, base, head,
                                       identity);
  if (!made_merge) {
    // A git that failed is marked so; a deadline or a start failure keeps its own mark.
    if (made_merge.error().has_payload()) return fail(std::move(made_merge.error()));
    return fail(bound::child_failed("git", std::move(made_merge.error())));
  }
  zazo::Joined& merged = *made_merge;
  MergeProbe probe;
  if (auto* contained = std::get_if<zazo::JoinedFf>(&merged)) {
    probe.commit = std::move(contained->at);
  } else if (auto* made = std::get_if<zazo::JoinedMerged>(&merged)) {
    probe.commit = std::move(made->at);
  } else {
    for (std::string& file : std::get<zazo::JoinedConflict>(merged).at)
      if (std::find(probe.conflicts.begin(), probe.conflicts.end(), file) == probe.conflicts.end())
        probe.conflicts.push_back(std::move(file));
  }
  auto probes = service.merge_probes.lock();
  detail_mirror_queries::bound_cache(*probes);
  (*probes)[std::tuple{std::string(repo), std::string(head), std::string(base)}] = probe;
  return probe;
}

std::map<std::string, std::string> ci_listing_at(const std::filesystem::path& mirror, std::string_view revision) {
  using namespace detail_mirror_queries;
  std::map<std::string, std::string> out;
  const bool keep = base::is_full_hex_id(revision);
  const ListingKey key{mirror.string(), std::string(revision)};
  if (keep) {
    auto kept = kept_listings().lock();
    if (auto it = kept->find(key); it != kept->end()) return it->second;
  }
  auto listed = zazo::hardened_git_text(mirror, {"ls-tree", "-r", std::string(revision), "--", ".ci/"});
  if (!listed) return out;
  // "<mode> blob <id>\t.ci/<stem>.yaml"
  for (std::string_view line : detail_mirror_queries::text_lines(*listed)) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view meta = line.substr(0, tab);
    std::string_view path = line.substr(tab + 1);
    if (meta.find(" blob ") == std::string_view::npos) continue;
    if (!path.starts_with(".ci/") || !path.ends_with(".yaml")) continue;
    path = path.substr(4, path.size() - 9);
    if (path.empty()) continue;
    out.emplace(std::string(path), std::string(meta.substr(meta.rfind(' ') + 1)));
  }
  if (keep) {
    auto kept = kept_listings().lock();
    if (kept->size() >= kKeptReads) kept->clear();
    kept->insert_or_assign(key, out);
  }
  return out;
}

const std::map<std::string, std::string>& ci_listing_of_branch(const std::filesystem::path& mirror,
                                                                std::string_view branch, BranchFileCache& cache) {
  // The ref's name is written into this thread's reused text to look it up.
  thread_local std::string looked_up;
  looked_up.assign("refs/heads/").append(branch);
  auto it = cache.listings.find(looked_up);
  if (it != cache.listings.end()) return it->second;
  const std::string revision = looked_up;
  // The step's snapshot names the branch's tip: its listing is the commit's.
  std::optional<std::string> tip;
  if (cache.refs)
    if (auto at = cache.refs->heads.find(std::string(branch)); at != cache.refs->heads.end()) tip = at->second;
  return cache.listings.emplace(revision, ci_listing_at(mirror, tip ? *tip : revision)).first->second;
}

namespace detail_mirror_queries {

// The branch's own file of a `.ci/` listing, else `default`, read and
// parsed through the cache; `where` names the place it was listed at (a
// branch, or "{branch}@{commit}") in its error.
Result<const MoveBranchFile*> file_of_listing(const std::filesystem::path& mirror, std::string_view branch,
                                              const std::map<std::string, std::string>& listing,
                                              std::string_view where, BranchFileCache& cache) {
  std::string stem(branch);
  auto it = listing.find(stem);
  if (it == listing.end()) {
    stem = "default";
    it = listing.find(stem);
  }
  if (it == listing.end()) return static_cast<const MoveBranchFile*>(nullptr);
  // The blob and the stem, joined in this thread's reused text.
  thread_local std::string blob_key;
  blob_key.assign(it->second).append("\n").append(stem);
  auto& slot = cache.by_blob[blob_key];
  if (!slot) {
    // A file that does not parse is said with the branch it was read on.
    const FileKey kept_key{mirror.string(), fmt::format("{}\n{}\n{}", it->second, stem, where)};
    {
      auto kept = kept_files().lock();
      if (auto at = kept->find(kept_key); at != kept->end()) slot = at->second;
    }
    if (!slot) {
      const std::string label = fmt::format("{}:.ci/{}.yaml", where, stem);
      auto read = [&]() -> Result<MoveBranchFile> {
        HX_ASSIGN(std::string text, zazo::hardened_git_text(mirror, {"cat-file", "blob", it->second}));
        auto parsed = config::parse_branch_file(text);
        // A file that does not parse is its repo's to mend: a configuration
        // error, said whole.
        if (!parsed) {
          Error e = std::move(parsed.error()).context(label);
          e.set_payload(core::Config{e.to_string()});
          return fail(std::move(e));
        }
        HX_ASSIGN(std::string digest, branch_file_digest(*parsed));
        return MoveBranchFile{stem, config::branch_file_for_event(*parsed, config::Event::move()), std::move(digest)};
      };
      slot = std::make_shared<const Result<MoveBranchFile>>(read());
      // A file read, or one that does not parse, is so for good; a git that
      // failed is asked again.
      if (*slot || slot->error().payload_as<core::Config>()) {
        auto kept = kept_files().lock();
        if (kept->size() >= kKeptReads) kept->clear();
        kept->insert_or_assign(kept_key, slot);
      }
    }
  }
  if (!*slot) return fail(slot->error());
  return &**slot;
}

}  // namespace detail_mirror_queries

Result<const MoveBranchFile*> branch_file_in_cache(const std::filesystem::path& mirror, std::string_view branch,
                                                   std::string_view governing, BranchFileCache& cache) {
  if (!is_safe_ref_name(governing)) return static_cast<const MoveBranchFile*>(nullptr);
  return detail_mirror_queries::file_of_listing(mirror, branch, ci_listing_of_branch(mirror, governing, cache),
                                                governing, cache);
}

Result<const MoveBranchFile*> branch_file_at_commit(const std::filesystem::path& mirror, std::string_view branch,
                                                    std::string_view commit, std::string_view name,
                                                    BranchFileCache& cache) {
  if (!base::is_full_hex_id(commit)) return static_cast<const MoveBranchFile*>(nullptr);
  auto it = cache.listings.find(std::string(commit));
  if (it == cache.listings.end()) it = cache.listings.emplace(std::string(commit), ci_listing_at(mirror, commit)).first;
  return detail_mirror_queries::file_of_listing(mirror, branch, it->second, name, cache);
}

Result<std::optional<MoveBranchFile>> branch_file_for(const std::filesystem::path& mirror, std::string_view branch,
                                                      std::string_view governing, BranchFileCache& cache) {
  HX_ASSIGN(const MoveBranchFile* file, branch_file_in_cache(mirror, branch, governing, cache));
  if (!file) return std::optional<MoveBranchFile>{};
  return std::optional<MoveBranchFile>(*file);
}

config::RepoFile repo_file_at_target(TenantService& service, const Repo& repo, std::string_view target) {
  std::optional<std::string> text;
  const std::filesystem::path mirror = repo_mirror_path(service, repo.repo);
  if (auto tip = branch_head_sha(service, repo.repo, mirror, target); tip && *tip) {
    // A tree and a blob at a commit never change, so the zazo store keeps
    // both answers; a commit without a repo file is asked once too (a `show`
    // of a missing file fails, and a failure is not kept).
    auto listed = zazo_store_query(service, repo, mirror, {"ls-tree", "--name-only", **tip, "--", ".ci/repo.yaml"});
    if (listed && !listed->empty())
      if (auto shown = zazo_store_query(service, repo, mirror, {"show", fmt::format("{}:.ci/repo.yaml", **tip)}))
        text = std::move(*shown);
  }
  config::RepoFileReading reading = config::read_repo_file_or_defaults(text);
  {
    const std::pair<std::string, std::string> key{repo.repo, std::string(target)};
    bound::put_or_erase(service.doubted_repo_files, key, reading.error ? &*reading.error : nullptr);
  }
  return std::move(reading.file);
}

}  // namespace halvorix::daemon
