#pragma once
// The data store on a folder: every key is a file under it. Writes and
// appends reach their file at once; the detached "store sync" thread flushes
// written files and their folders in batches.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "seam/store.hpp"

namespace halvorix::store {

namespace fs = std::filesystem;
using seam::Bytes;

class DiskStore final : public seam::Store {
 public:
  explicit DiskStore(fs::path root) : root_(std::move(root)) {}

  const fs::path& root() const { return root_; }

  Result<std::optional<Bytes>> read(std::string_view key) override;
  // Bytes equal to the file's current bytes: nothing is touched.
  Status write(std::string_view key, std::string_view bytes) override;
  Status append(std::string_view key, std::string_view line) override;
  // Never fails: what cannot be read is left out; dot-files are hidden.
  Result<std::vector<std::string>> list(std::string_view prefix) override;
  Status remove(std::string_view key) override;
  Result<bool> exists(std::string_view key) override;
  Result<std::optional<seam::KeyStamp>> stamp(std::string_view key) override;

  fs::path path_of(std::string_view key) const { return root_ / fs::path(std::string(key)); }

  // The names of the folders right under `folder` that hold the key `leaf`,
  // read from those folders alone (see `names_holding`).
  std::vector<std::string> folder_names_holding(std::string_view folder, std::string_view leaf);

 private:
  // `path_of(key).native()` for a store key, joined without the path's
  // parsing.
  std::string file_of(std::string_view key) const;

  fs::path root_;
};

// While one lives on a thread, the disk stores' reads there that find no
// file look at each key's folder once: the folder is stat'ed at its first
// read of the round, and a key found missing in it in an earlier round is
// missing still while the folder's stamp (device, inode, modification and
// change times) is the one taken then, once that stamp had settled (see
// `seam::stamp_settled`): a file made, renamed in or removed in a folder
// moves its times. A folder that is not there has no keys. A write, append
// or remove through a disk store of this process forgets what was found of
// its folder at once; another process's file made during the round is read
// from the next round on, as if made after it. A repo step holds one over
// its moves. One made while another lives on the thread leaves it be.
class ReadRound {
 public:
  ReadRound();
  // With the wall clock the folders' stamps are judged settled by (nanoseconds
  // since the epoch).
  explicit ReadRound(int64_t (*wall_clock_ns)());
  ~ReadRound();
  ReadRound(const ReadRound&) = delete;
  ReadRound& operator=(const ReadRound&) = delete;
  struct Looks;

 private:
  std::unique_ptr<Looks> looks_;
};

// The same for a file outside the store (a marker in the home): whether
// this thread's round knows it missing while its folder stands, and a note
// that a look found it missing. Without a round: false, and nothing kept.
bool round_knows_missing(std::string_view file);
void round_note_missing(std::string_view file);

// The names `name` for which the store holds the key "{folder}/{name}/{leaf}"
// (a name without "/"), in the order the store lists those keys. A disk
// store reads only the folders one level down; any other store is listed
// whole under the folder. `folder` is a plain key path without a trailing
// "/" ("t").
Result<std::vector<std::string>> names_holding(seam::Store& store, std::string_view folder, std::string_view leaf);

// The paths written since the sync thread last took them (one per process),
// and the batches handed on to it whole.
class DirtySet {
 public:
  void mark(const fs::path& path);
  // Waits until something is dirty, then takes the whole set.
  std::set<fs::path> take_all();
  // The same, with the count of marks made until then.
  std::pair<std::set<fs::path>, uint64_t> take_all_counted();

  // A batch's writes handed on whole (`SyncBatch::flush_later`), with what
  // to call once they are on disk (or could not be flushed).
  struct Later {
    std::set<fs::path> paths;
    std::set<fs::path> removed;
    std::function<void(Status)> then;
  };
  // Counts as one mark.
  void hand_on(Later later);
  struct Work {
    std::set<fs::path> paths;
    std::vector<Later> laters;
    uint64_t marks = 0;  // the marks made until they were taken
  };
  // Waits until something is dirty or handed on, then takes all of it.
  Work take_work();
  // The sync thread has flushed what the first `marks` marks named.
  void flushed_through(uint64_t marks);
  // Waits until every path marked before the call has been flushed (and
  // every batch handed on before it flushed and called back).
  void wait_flushed();

  bool contains(const fs::path& path);
  // Every mark made in this process (a path marked twice counts twice).
  uint64_t marks() const { return marks_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable flushed_wake_;
  std::set<fs::path> paths_;
  std::vector<Later> laters_;
  std::atomic<uint64_t> marks_{0};
  uint64_t flushed_ = 0;  // under mu_
};

DirtySet& dirty_set();
void mark_dirty(const fs::path& path);

// Starts the "store sync" thread once per process (the first write does).
void ensure_store_sync();
// Flushes one batch: each file, then each of their folders once. Gives the
// number of files that were flushed.
size_t sync_batch(const std::set<fs::path>& paths);
// Batches flushed by the sync thread so far.
uint64_t store_sync_batches();
// The flushes the disk stores of this process asked of the system so far:
// each file and folder the sync thread flushed, and each flush of a
// `SyncBatch`.
uint64_t store_syncs();

// Writes made durable together. While one lives on a thread, that thread's
// disk-store writes, appends and removals are kept for it instead of going
// to the sync thread, and `flush` makes every one of them durable with one
// sync of their file system (each file and folder on its own where the
// system cannot sync a file system). Once `flush` has returned, what was
// written before it is on disk. What is left unflushed when it ends goes to
// the sync thread. One made while another lives on the thread keeps its
// own writes until it ends.
class SyncBatch {
 public:
  SyncBatch();
  ~SyncBatch();
  SyncBatch(const SyncBatch&) = delete;
  SyncBatch& operator=(const SyncBatch&) = delete;

  Status flush();
  // Makes each file written durable on its own, with one flush of its data;
  // with `folders`, each of their folders too (a file made or renamed in is
  // there after a crash only once its folder is flushed). For a few files,
  // where one sync of their whole file system would wait on every other
  // writer's data. Removals are only flushed with their folders.
  Status flush_each(bool folders);
  // Hands what the batch holds to the sync thread, which makes it durable
  // with one sync of its file system, together with the other batches
  // handed on by then, and then calls `then` on that thread with the
  // outcome. The batch holds nothing afterwards; when it held nothing,
  // `then` is called here at once.
  void flush_later(std::function<void(Status)> then);
  // Lets go of what the batch holds: it reaches the disk when the system
  // takes it there.
  void forget();
  // Noted by the disk stores: a file written, and one removed (a removal
  // left unflushed is not handed on, as removals outside a batch are not
  // flushed either).
  void note(const fs::path& path);
  void note_removed(const fs::path& path);

 private:
  std::set<fs::path> paths_;
  std::set<fs::path> removed_;
  SyncBatch* outer_ = nullptr;
};

// The file of a key of a disk store; none for any other store.
std::optional<fs::path> disk_path_of(seam::Store& store, std::string_view key);

// Cuts the key's file to nothing in place: the same file, its folder's
// entry untouched, nothing flushed. False when the store is not a disk
// store; a missing file stays missing.
Result<bool> truncate_in_place(seam::Store& store, std::string_view key);

}  // namespace halvorix::store
