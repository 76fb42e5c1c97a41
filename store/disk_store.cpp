#include "store/disk_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>

#include "base/short_join.hpp"
#include "base/text_hash.hpp"
#include "base/utf8.hpp"
#include "seam/durable.hpp"

namespace halvorix::store {

namespace detail_disk_store {

// The system's error, naming the file: "{path}: {reason}".
std::unexpected<Error> os_error(int err, const fs::path& path) {
  return std::unexpected(Error::from_errno(err, path.string()));
}

// The file's status; nothing when there is no file.
Result<std::optional<struct stat>> stat_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  const int err = errno;
  if (err == ENOENT) return std::optional<struct stat>{};
  return os_error(err, fs::path(path));
}

// The whole file; ENOENT is reported to the caller as errno in `err`.
bool read_whole(const char* path, std::string& out, int& err) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// Whether the file holds exactly these bytes (read errors count as no).
bool holds_exactly(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<uint64_t>(st.st_size) == bytes.size();
  size_t at = 0;
  char buf[65536];
  while (same) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      same = false;
      break;
    }
    if (n == 0) break;
    size_t got = static_cast<size_t>(n);
    if (at + got > bytes.size() || std::memcmp(buf, bytes.data() + at, got) != 0) same = false;
    at += got;
  }
  ::close(fd);
  return same && at == bytes.size();
}

std::once_flag sync_started;
std::atomic<uint64_t> batches{0};
std::atomic<uint64_t> syncs{0};
thread_local SyncBatch* current_batch = nullptr;

// A written or removed path: the thread's batch keeps it, else the sync
// thread flushes it.
void written(const fs::path& path) {
  if (current_batch) {
    current_batch->note(path);
    return;
  }
  ensure_store_sync();
  mark_dirty(path);
}

Status flush_together(const std::set<fs::path>& paths, const std::set<fs::path>& removed);
// Each file (its data alone when `data_only`), then each folder of `dirs` and,
// when `folders`, each file's folder. A file gone meanwhile was removed.
Status sync_each(const std::set<fs::path>& paths, std::set<fs::path> dirs, bool folders, bool data_only);

void run_store_sync() {
  for (;;) {
    DirtySet::Work work = dirty_set().take_work();
    if (!work.paths.empty()) sync_batch(work.paths);
    if (!work.laters.empty()) {
      // Every batch handed on meanwhile goes with one sync.
      std::set<fs::path> paths;
      std::set<fs::path> removed;
      for (const DirtySet::Later& l : work.laters) {
        paths.insert(l.paths.begin(), l.paths.end());
        removed.insert(l.removed.begin(), l.removed.end());
      }
      const Status flushed = flush_together(paths, removed);
      for (DirtySet::Later& l : work.laters) {
        if (!l.then) continue;
        try {
          l.then(flushed);
        } catch (...) {
          // The thread goes on: what failed is the caller's to find again.
        }
      }
    }
    batches.fetch_add(1, std::memory_order_relaxed);
    dirty_set().flushed_through(work.marks);
  }
}

void store_sync_main() {
  // Waits here until the start that spawned this thread has returned.
  ensure_store_sync();
  run_store_sync();
}

void spawn_store_sync() {
  try {
    std::thread t([] {
      pthread_setname_np(pthread_self(), "store sync");
      store_sync_main();
    });
    t.detach();
  } catch (...) {
    // No thread: the store goes on, unsynced.
  }
}

// What a read round found of one folder: its stamp as taken, whether that
// had settled, and the names read missing in it under that stamp.
struct FolderSeen {
  bool present = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool settled = false;
  std::set<std::string, std::less<>> missing;  // under `kept_mu()`
  std::atomic<bool> forgotten{false};
  bool same_stamp(const FolderSeen& o) const {
    return present == o.present && device == o.device && inode == o.inode && modified_ns == o.modified_ns &&
           changed_ns == o.changed_ns;
  }
};

// The folders' findings kept from round to round (process-wide: every disk
// store of the process forgets a folder it writes in).
std::mutex& kept_mu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::map<std::string, std::shared_ptr<FolderSeen>, std::less<>>& kept_folders() {
  static auto* kept = new std::map<std::string, std::shared_ptr<FolderSeen>, std::less<>>();
  return *kept;
}
constexpr size_t kFoldersKeptMost = 4096;
constexpr size_t kMissingKeptMost = 100000;

}  // namespace detail_disk_store

struct ReadRound::Looks {
  int64_t (*wall_clock_ns)() = seam::wall_clock_ns;
  // The folders looked at in this round, by their paths (hashed: a round
  // looks a few folders up thousands of times, by paths that share most of
  // their length).
  std::unordered_map<std::string, std::shared_ptr<detail_disk_store::FolderSeen>, base::TextHash, std::equal_to<>>
      folders;
};

namespace detail_disk_store {

thread_local ReadRound::Looks* round_looks = nullptr;

// The folder's finding for this thread's round (none without a round, or
// when the folder cannot be told: not a folder, or it does not stat).
std::shared_ptr<FolderSeen> look_at(std::string_view folder) {
  ReadRound::Looks* looks = round_looks;
  if (!looks) return nullptr;
  if (auto it = looks->folders.find(folder); it != looks->folders.end() && !it->second->forgotten.load())
    return it->second;
  auto seen = std::make_shared<FolderSeen>();
  const int64_t taken_ns = looks->wall_clock_ns();
  const std::string path(folder);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return nullptr;
    seen->present = true;
    seen->device = static_cast<uint64_t>(st.st_dev);
    seen->inode = static_cast<uint64_t>(st.st_ino);
    seen->modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    seen->changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    seam::KeyStamp as_key;
    as_key.present = true;
    as_key.modified_ns = std::max(seen->modified_ns, seen->changed_ns);
    seen->settled = seam::stamp_settled(as_key, taken_ns);
  } else if (errno == ENOENT) {
    seen->settled = true;
  } else {
    return nullptr;
  }
  {
    std::lock_guard lock(kept_mu());
    auto& kept = kept_folders();
    auto it = kept.find(folder);
    if (it != kept.end() && !it->second->forgotten.load() && it->second->settled && it->second->same_stamp(*seen)) {
      seen = it->second;
    } else {
      if (it != kept.end()) {
        it->second->forgotten.store(true);
        kept.erase(it);
      }
      if (kept.size() >= kFoldersKeptMost) {
        for (auto& [name, f] : kept) f->forgotten.store(true);
        kept.clear();
      }
      kept.emplace(path, seen);
    }
  }
  looks->folders.insert_or_assign(path, seen);
  return seen;
}

// Whether the name is known missing in the folder as found.
bool known_missing(const FolderSeen& seen, std::string_view name) {
  if (!seen.present) return true;
  if (!seen.settled) return false;
  std::lock_guard lock(kept_mu());
  return !seen.forgotten.load() && seen.missing.contains(name);
}

void note_missing(FolderSeen& seen, std::string_view name) {
  if (!seen.present || !seen.settled) return;
  std::lock_guard lock(kept_mu());
  if (seen.forgotten.load()) return;
  if (seen.missing.size() >= kMissingKeptMost) seen.missing.clear();
  seen.missing.emplace(name);
}

// A write, append or remove in the folder: what was found of it is void.
void forget_folder(std::string_view folder) {
  std::lock_guard lock(kept_mu());
  auto& kept = kept_folders();
  if (auto it = kept.find(folder); it != kept.end()) {
    it->second->forgotten.store(true);
    kept.erase(it);
  }
}

// The folder and the name of a key's file.
std::pair<std::string_view, std::string_view> folder_and_name(std::string_view path) {
  const void* found = path.empty() ? nullptr : ::memrchr(path.data(), '/', path.size());
  if (!found) return {std::string_view(), path};
  const size_t slash = static_cast<size_t>(static_cast<const char*>(found) - path.data());
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace detail_disk_store

bool round_knows_missing(std::string_view file) {
  using namespace detail_disk_store;
  if (!round_looks) return false;
  const auto [folder, name] = folder_and_name(file);
  if (folder.empty()) return false;
  const std::shared_ptr<FolderSeen> seen = look_at(folder);
  return seen && known_missing(*seen, name);
}

void round_note_missing(std::string_view file) {
  using namespace detail_disk_store;
  if (!round_looks) return;
  const auto [folder, name] = folder_and_name(file);
  if (folder.empty()) return;
  if (const std::shared_ptr<FolderSeen> seen = look_at(folder)) note_missing(*seen, name);
}

ReadRound::ReadRound() : ReadRound(seam::wall_clock_ns) {}

ReadRound::ReadRound(int64_t (*wall_clock_ns)()) {
  if (detail_disk_store::round_looks) return;
  looks_ = std::make_unique<Looks>();
  looks_->wall_clock_ns = wall_clock_ns;
  detail_disk_store::round_looks = looks_.get();
}

ReadRound::~ReadRound() {
  if (looks_) detail_disk_store::round_looks = nullptr;
}

void DirtySet::mark(const fs::path& path) {
  {
    std::lock_guard lock(mu_);
    paths_.insert(path);
    marks_.fetch_add(1, std::memory_order_relaxed);
  }
  wake_.notify_one();
}

std::set<fs::path> DirtySet::take_all() { return take_all_counted().first; }

std::pair<std::set<fs::path>, uint64_t> DirtySet::take_all_counted() {
  std::unique_lock lock(mu_);
  wake_.wait(lock, [&] { return !paths_.empty(); });
  std::set<fs::path> out;
  out.swap(paths_);
  return {std::move(out), marks_.load(std::memory_order_relaxed)};
}

void DirtySet::hand_on(Later later) {
  {
    std::lock_guard lock(mu_);
    laters_.push_back(std::move(later));
    marks_.fetch_add(1, std::memory_order_relaxed);
  }
  wake_.notify_one();
}

DirtySet::Work DirtySet::take_work() {
  std::unique_lock lock(mu_);
  wake_.wait(lock, [&] { return !paths_.empty() || !laters_.empty(); });
  Work out;
  out.paths.swap(paths_);
  out.laters.swap(laters_);
  out.marks = marks_.load(std::memory_order_relaxed);
  return out;
}

void DirtySet::flushed_through(uint64_t marks) {
  {
    std::lock_guard lock(mu_);
    flushed_ = std::max(flushed_, marks);
  }
  flushed_wake_.notify_all();
}

void DirtySet::wait_flushed() {
  std::unique_lock lock(mu_);
  const uint64_t target = marks_.load(std::memory_order_relaxed);
  flushed_wake_.wait(lock, [&] { return flushed_ >= target; });
}

bool DirtySet::contains(const fs::path& path) {
  std::lock_guard lock(mu_);
  return paths_.count(path) > 0;
}

DirtySet& dirty_set() {
  static DirtySet* set = new DirtySet();  // lives until the process ends
  return *set;
}

void mark_dirty(const fs::path& path) { dirty_set().mark(path); }

void ensure_store_sync() {
  dirty_set();
  std::call_once(detail_disk_store::sync_started, detail_disk_store::spawn_store_sync);
}

size_t sync_batch(const std::set<fs::path>& paths) {
  std::set<fs::path> dirs;
  size_t flushed = 0;
  for (const auto& p : paths) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      detail_disk_store::syncs.fetch_add(1, std::memory_order_relaxed);
      if (::fsync(fd) == 0) ++flushed;
      ::close(fd);
    }
    dirs.insert(p.parent_path());
  }
  for (const auto& d : dirs) {
    detail_disk_store::syncs.fetch_add(1, std::memory_order_relaxed);
    (void)seam::sync_dir(d.empty() ? fs::path(".") : d);
  }
  return flushed;
}

uint64_t store_sync_batches() { return detail_disk_store::batches.load(std::memory_order_relaxed); }

uint64_t store_syncs() { return detail_disk_store::syncs.load(std::memory_order_relaxed); }

SyncBatch::SyncBatch() : outer_(detail_disk_store::current_batch) { detail_disk_store::current_batch = this; }

SyncBatch::~SyncBatch() {
  detail_disk_store::current_batch = outer_;
  if (paths_.empty()) return;
  ensure_store_sync();
  for (const fs::path& p : paths_) mark_dirty(p);
}

void SyncBatch::note(const fs::path& path) { paths_.insert(path); }

void SyncBatch::note_removed(const fs::path& path) { removed_.insert(path); }

Status SyncBatch::flush() {
  if (paths_.empty() && removed_.empty()) return ok();
  HX_TRY(detail_disk_store::flush_together(paths_, removed_));
  paths_.clear();
  removed_.clear();
  return ok();
}

Status SyncBatch::flush_each(bool folders) {
  std::set<fs::path> dirs;
  if (folders)
    for (const fs::path& p : removed_) dirs.insert(p.parent_path());
  HX_TRY(detail_disk_store::sync_each(paths_, std::move(dirs), folders, true));
  paths_.clear();
  removed_.clear();
  return ok();
}

void SyncBatch::flush_later(std::function<void(Status)> then) {
  if (paths_.empty() && removed_.empty()) {
    if (then) then(ok());
    return;
  }
  ensure_store_sync();
  dirty_set().hand_on(DirtySet::Later{std::exchange(paths_, {}), std::exchange(removed_, {}), std::move(then)});
}

void SyncBatch::forget() {
  paths_.clear();
  removed_.clear();
}

namespace detail_disk_store {

Status flush_together(const std::set<fs::path>& paths, const std::set<fs::path>& removed) {
  if (paths.empty() && removed.empty()) return ok();
  // One sync of the file system holds every write of the batch. The folder
  // of the first path is there (a removal leaves its folder).
  const fs::path dir = (paths.empty() ? *removed.begin() : *paths.begin()).parent_path();
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    detail_disk_store::syncs.fetch_add(1, std::memory_order_relaxed);
    const int synced = ::syncfs(fd);
    const int err = errno;
    ::close(fd);
    if (synced == 0) return ok();
    if (err != ENOSYS) return detail_disk_store::os_error(err, dir);
  }
  // No sync of a whole file system here: each file, then each folder.
  std::set<fs::path> dirs;
  for (const fs::path& p : removed) dirs.insert(p.parent_path());
  return sync_each(paths, std::move(dirs), true, false);
}

Status sync_each(const std::set<fs::path>& paths, std::set<fs::path> dirs, bool folders, bool data_only) {
  for (const fs::path& p : paths) {
    if (folders) dirs.insert(p.parent_path());
    const int f = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) {
      if (errno == ENOENT) continue;  // removed
      return os_error(errno, p);
    }
    syncs.fetch_add(1, std::memory_order_relaxed);
    const int synced = data_only ? ::fdatasync(f) : ::fsync(f);
    const int err = errno;
    ::close(f);
    if (synced != 0) return os_error(err, p);
  }
  for (const fs::path& d : dirs) {
    syncs.fetch_add(1, std::memory_order_relaxed);
    HX_TRY(seam::sync_dir(d.empty() ? fs::path(".") : d));
  }
  return ok();
}

}  // namespace detail_disk_store

std::optional<fs::path> disk_path_of(seam::Store& store, std::string_view key) {
  if (auto* disk = dynamic_cast<DiskStore*>(&store)) return disk->path_of(key);
  return std::nullopt;
}

Result<bool> truncate_in_place(seam::Store& store, std::string_view key) {
  auto* disk = dynamic_cast<DiskStore*>(&store);
  if (!disk) return false;
  HX_TRY(seam::check_store_key(key));
  const fs::path path = disk->path_of(key);
  if (::truncate(path.c_str(), 0) != 0 && errno != ENOENT) return detail_disk_store::os_error(errno, path);
  return true;
}

std::string DiskStore::file_of(std::string_view key) const {
  const std::string& root = root_.native();
  if (root.empty()) return std::string(key);
  std::string out;
  out.reserve(root.size() + 1 + key.size());
  out.append(root);
  if (out.back() != '/') out.push_back('/');
  out.append(key);
  return out;
}

Result<std::optional<Bytes>> DiskStore::read(std::string_view key) {
  using namespace detail_disk_store;
  // A key a tenant view checked on its way here is not checked twice.
  if (!seam::key_checked_here(key)) HX_TRY(seam::check_store_key(key));
  // The file's name, joined as `file_of` joins it.
  const std::string& root = root_.native();
  const base::ShortJoin joined{root, !root.empty() && root.back() != '/' ? "/" : "", key};
  const char* path = joined.c_str();
  const std::string_view path_text = joined.view();
  std::shared_ptr<FolderSeen> seen;
  if (round_looks) {
    const auto [folder, name] = folder_and_name(path_text);
    seen = look_at(folder);
    if (seen && known_missing(*seen, name)) return std::optional<Bytes>{};
  }
  std::string out;
  int err = 0;
  if (!read_whole(path, out, err)) {
    if (err == ENOENT) {
      if (seen) note_missing(*seen, folder_and_name(path_text).second);
      return std::optional<Bytes>{};
    }
    return os_error(err, fs::path(path_text));
  }
  return std::optional<Bytes>(std::move(out));
}

Status DiskStore::write(std::string_view key, std::string_view bytes) {
  HX_TRY(seam::check_store_key(key));
  fs::path path = path_of(key);
  if (detail_disk_store::holds_exactly(path, bytes)) return ok();
  // Records are the install's own: closed to other users whatever the umask.
  auto written = seam::write_atomic_with(path, bytes, 0600, false);
  detail_disk_store::forget_folder(detail_disk_store::folder_and_name(path.native()).first);
  HX_TRY(std::move(written));
  detail_disk_store::written(path);
  return ok();
}

Status DiskStore::append(std::string_view key, std::string_view line) {
  HX_TRY(seam::check_store_key(key));
  fs::path path = path_of(key);
  auto appended = seam::append_line(path, line, false, 0600);
  detail_disk_store::forget_folder(detail_disk_store::folder_and_name(path.native()).first);
  HX_TRY(std::move(appended));
  detail_disk_store::written(path);
  return ok();
}

Result<std::vector<std::string>> DiskStore::list(std::string_view prefix) {
  // The prefix as key parts: empty and "." parts fall away; a prefix that
  // would leave the data folder lists nothing.
  std::string rel;
  {
    size_t start = 0;
    while (start <= prefix.size()) {
      size_t slash = prefix.find('/', start);
      if (slash == std::string_view::npos) slash = prefix.size();
      std::string_view part = prefix.substr(start, slash - start);
      if (part == "..") return std::vector<std::string>{};
      if (!part.empty() && part != ".") {
        if (!rel.empty()) rel += '/';
        rel.append(part);
      }
      start = slash + 1;
    }
    if (prefix.starts_with('/')) return std::vector<std::string>{};
  }

  std::vector<std::string> keys;
  std::set<std::pair<dev_t, ino_t>> entered;
  struct Folder {
    fs::path path;
    std::string key;  // relative to the data folder, '/'-separated
  };
  std::vector<Folder> stack;
  stack.push_back({rel.empty() ? root_ : root_ / rel, rel});
  while (!stack.empty()) {
    Folder f = std::move(stack.back());
    stack.pop_back();
    struct stat fst;
    if (::stat(f.path.c_str(), &fst) != 0 || !S_ISDIR(fst.st_mode)) continue;
    // A folder reached twice (a link cycle) is walked once.
    if (!entered.insert({fst.st_dev, fst.st_ino}).second) continue;
    DIR* d = ::opendir(f.path.c_str());
    if (!d) continue;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      fs::path child = f.path / std::string(name);
      std::string key = f.key.empty() ? std::string(name) : f.key + "/" + std::string(name);
      // The entry's type as the folder gives it spares a stat per file; a
      // link (followed) or a type the file system does not give is looked at.
      bool folder = e->d_type == DT_DIR;
      if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
        struct stat st;
        folder = ::stat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (folder) {
        stack.push_back({std::move(child), std::move(key)});
        continue;
      }
      key = base::utf8_lossy(key);
      std::replace(key.begin(), key.end(), '\\', '/');
      size_t last = key.rfind('/');
      std::string_view leaf = last == std::string::npos ? std::string_view(key) : std::string_view(key).substr(last + 1);
      if (leaf.starts_with('.')) continue;
      keys.push_back(std::move(key));
    }
    ::closedir(d);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<std::string> DiskStore::folder_names_holding(std::string_view folder, std::string_view leaf) {
  std::vector<std::string> names;
  const fs::path dir = root_ / std::string(folder);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const fs::path sub = dir / name;
    struct stat st;
    if (::stat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // As the whole listing takes it: any entry but a folder is a key, a
    // link to nothing too.
    const fs::path file = sub / std::string(leaf);
    if (::lstat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (S_ISLNK(st.st_mode) && ::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    names.push_back(base::utf8_lossy(name));
  }
  ::closedir(d);
  return names;
}

Result<std::vector<std::string>> names_holding(seam::Store& store, std::string_view folder, std::string_view leaf) {
  std::vector<std::string> names;
  if (auto* disk = dynamic_cast<DiskStore*>(&store)) {
    names = disk->folder_names_holding(folder, leaf);
  } else {
    const std::string prefix = std::string(folder) + "/";
    HX_ASSIGN(std::vector<std::string> keys, store.list(prefix));
    for (std::string_view key : keys) {
      if (!key.starts_with(prefix)) continue;
      key.remove_prefix(prefix.size());
      const size_t slash = key.find('/');
      if (slash == std::string_view::npos || key.substr(slash + 1) != leaf) continue;
      names.emplace_back(key.substr(0, slash));
    }
  }
  // The order of their keys, "{name}/{leaf}" by bytes.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return a + '/' < b + '/'; });
  return names;
}

Status DiskStore::remove(std::string_view key) {
  HX_TRY(seam::check_store_key(key));
  const fs::path path = path_of(key);
  const int gone = ::unlink(path.c_str());
  const int err = errno;
  detail_disk_store::forget_folder(detail_disk_store::folder_and_name(path.native()).first);
  if (gone != 0 && err != ENOENT) return detail_disk_store::os_error(err, path);
  if (gone == 0 && detail_disk_store::current_batch) detail_disk_store::current_batch->note_removed(path);
  return ok();
}

Result<bool> DiskStore::exists(std::string_view key) {
  using namespace detail_disk_store;
  HX_TRY(seam::check_store_key(key));
  const std::string path = file_of(key);
  std::shared_ptr<FolderSeen> seen;
  if (round_looks) {
    seen = look_at(folder_and_name(path).first);
    if (seen && known_missing(*seen, folder_and_name(path).second)) return false;
  }
  HX_ASSIGN(std::optional<struct stat> st, stat_of(path));
  if (!st && seen) note_missing(*seen, folder_and_name(path).second);
  return st && S_ISREG(st->st_mode);
}

Result<std::optional<seam::KeyStamp>> DiskStore::stamp(std::string_view key) {
  if (!seam::key_checked_here(key)) HX_TRY(seam::check_store_key(key));
  HX_ASSIGN(std::optional<struct stat> found, detail_disk_store::stat_of(file_of(key)));
  if (!found) return std::optional<seam::KeyStamp>(seam::KeyStamp{});
  const struct stat& st = *found;
  if (!S_ISREG(st.st_mode)) return std::optional<seam::KeyStamp>{};
  seam::KeyStamp out;
  out.present = true;
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  out.size = static_cast<uint64_t>(st.st_size);
  out.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return std::optional<seam::KeyStamp>(out);
}

}  // namespace halvorix::store
