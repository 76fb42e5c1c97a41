#pragma once
// The step memo: a repo step that changed nothing (no write to the service's
// state, the store or the machines' slot tables, no priority change, by
// anyone, from its start to its end) is a fixpoint, and its views still stand
// for the next step while everything it read is as it was: the service's
// write mark and the slot tables' count, the mirror's refs, the listed
// changes, the files it read from disk outside the store,
// the forge's answers (it asked the forge nothing but the listing), and the
// clock short of the soonest instant at which one of its decisions by the
// time may come out otherwise. The next step then gives the kept views
// without judging.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/forge_state.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::forge {
class Forge;
}

namespace halvorix::daemon {

// A file as stat gives it: absent, or its kind, size, inode, modification
// and status-change times (a file written again, also to the same bytes or
// with its times set back, stamps otherwise; a folder stamps otherwise when
// an entry is added, removed or renamed in it).
struct FileStamp {
  bool exists = false;
  uint32_t mode = 0;
  uint64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
FileStamp stamp_file(const std::filesystem::path& path);

// The files and folders a repo step reads from disk outside the store: the
// machine's backends and hosts, the compute install, the pause and drain
// markers, the staged updates, the tripwire's incidents and canaries, the
// job run folders, the closed paths' files, and the tenant's own files.
std::vector<std::filesystem::path> step_disk_inputs(const std::filesystem::path& home, std::string_view tenant);

// What a step that was a fixpoint saw and gave.
struct StepMemo {
  Repo repo;
  StateWritesMark mark;
  // The writes to the machines' slot tables, which every tenant shares.
  uint64_t machine_writes = 0;
  std::filesystem::path mirror;
  // The refs snapshot the step read: the same snapshot again means the
  // mirror's ref files are as they were.
  std::shared_ptr<const MirrorRefs> refs;
  // The listing, and the listed changes, own and from forks, as listed
  // (shared by the memos of steps that listed the same).
  forge::OpenList listing;
  std::shared_ptr<const std::vector<OpenChange>> own;
  std::shared_ptr<const std::vector<OpenChange>> forks;
  std::vector<FileStamp> files;
  // The soonest turn of what the step decided by the time (none: never).
  std::optional<uint64_t> turns_at;
  // The forge calls of the repo's client when the step had listed.
  uint64_t forge_calls = 0;
  // The step's moves and its views (the list the step gave).
  uint64_t moves_total = 0;
  MoveList views;
};

// The forge client of a repo, counting the calls made through it: the memo
// of a step stands only while no call but the listing was made.
std::shared_ptr<forge::Forge> counted_forge(std::shared_ptr<forge::Forge> inner);
// The calls made so far through a client `counted_forge` gave; none for
// another client (a step through one keeps no memo).
std::optional<uint64_t> forge_calls_of(const forge::Forge& forge);

// One repo step's memo work: made at the step's very start (it takes the
// write mark and stamps the disk files). The step's clock watch opens when
// `kept` finds no memo standing and lasts as long as the round: the listing
// and the mirror's refresh before it run on every step, and what they
// decide by the time shows in what `kept` compares (the listed changes, the
// refs, the write mark), so their turns are no turns of the views.
class StepMemoRound {
 public:
  StepMemoRound(TenantService& service, const Repo& repo);
  StepMemoRound(const StepMemoRound&) = delete;
  StepMemoRound& operator=(const StepMemoRound&) = delete;

  // The repo's kept memo when it holds this listing, whether or not it
  // stands for this step: its lists then stand for the listing's. A memo
  // holding another list equal to it is kept holding this one from now on,
  // so that the next listing that is this list is known by identity.
  std::shared_ptr<const StepMemo> listed_before(const forge::OpenList& listing);
  // Once the changes are listed, the mirror refreshed and its refs read,
  // before anything is judged: the views the last step gave when its memo
  // stands for this one (its memo). Notes what this step saw for `keep`.
  // The lists are compared by identity first: lists the memo lent are its
  // own.
  std::shared_ptr<const StepMemo> kept(const std::filesystem::path& mirror,
                                       const std::shared_ptr<const MirrorRefs>& refs, const forge::OpenList& listing,
                                       const std::shared_ptr<const std::vector<OpenChange>>& own,
                                       const std::shared_ptr<const std::vector<OpenChange>>& forks, bool stale,
                                       const forge::Forge& forge);
  // At the step's successful end: keeps its views when it was a fixpoint,
  // else drops what was kept for the repo.
  void keep(const MoveList& views, uint64_t moves_total, const forge::Forge& forge);

 private:
  TenantService& service_;
  const Repo& repo_;
  const StateWritesMark mark_;
  const uint64_t machine_writes_;
  std::vector<FileStamp> files_;
  std::optional<core::ClockWatch> watch_;
  // What `kept` saw, when it was asked and the step may be kept.
  std::shared_ptr<StepMemo> seen_;
};

}  // namespace halvorix::daemon
