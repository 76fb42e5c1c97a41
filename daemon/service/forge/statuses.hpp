#pragma once
// Commit statuses on the forge. The parts that reach a verdict on a change
// head queue the status they want shown; the repo's pass says the queued
// statuses in one flush, posting only what changes what the forge shows.
// The service also remembers, per head, which state the forge shows for the
// daemon's status (learned from reads, posts and webhook deliveries), so that
// the repo step need not read it again.
//
// Every status carries the forge client's one status context ("ci"); nothing
// here names a context. The tables live in memory only, each behind its own
// leaf lock, taken for one lookup or one change and never across a forge call.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "bound/guarded.hpp"
#include "daemon/service/forge/status_jobs.hpp"
#include "forge/forge_records.hpp"

namespace halvorix::forge {
class Forge;
}

namespace halvorix::daemon {

struct TenantService;
struct OpenChange;

// Remembered forge states beyond the three status states: the forge is known
// to show no status of the daemon on the head; nothing fresh is remembered
// (never stored).
inline constexpr uint8_t kForgeStateNone = 255;
inline constexpr uint8_t kForgeStateUnknown = 254;

// The byte of a status state (pending 0, success 1, failure 2).
inline uint8_t state_byte(forge::StatusState s) { return static_cast<uint8_t>(s); }

// (repo "owner/name", full commit id).
using HeadKey = std::pair<std::string, std::string>;

// One queued status.
struct StatusToSay {
  std::string text;         // the verdict line it stands for (compared with what was said)
  std::string description;  // what the forge is given
  std::optional<std::string> link;
  forge::StatusState state = forge::StatusState::pending;
  uint32_t failed_flushes = 0;  // flushes in a row whose post of it failed
  // The description already carries the link's words (the logs hint):
  // set once a flush worded it, so a status queued again is not worded twice.
  bool worded = false;
  friend bool operator==(const StatusToSay&, const StatusToSay&) = default;
};

// A head's state as the forge last gave it. The time it was learned is
// brought forward under a read access of the table when the forge gives the
// same state again: only a new state counts as a write.
struct RememberedState {
  uint8_t state = kForgeStateNone;  // 0, 1, 2 or 255
  mutable uint64_t at = 0;          // when it was learned
};

struct SaidEntry {
  forge::StatusState state = forge::StatusState::pending;
  std::string text;
};

struct PostedEntry {
  std::string description;  // cut to its first 140 characters
  std::optional<std::string> link;
  uint64_t at = 0;  // the `now` of the flush that posted it
  forge::StatusState state = forge::StatusState::pending;
};

// The remembered tables are cleared whole before an insert past this size.
inline constexpr size_t kStatusTableBound = 10000;
// How long a remembered forge state is trusted without a live webhook.
inline constexpr uint64_t kForgeStateFreshSecs = 300;
// How long a waiting line that changed only in its numbers is not posted again.
inline constexpr uint64_t kWaitingRepostSecs = 600;
// A status whose post failed stays queued for this many flushes in a row at
// most (a status queued anew for the head starts the count again).
inline constexpr uint32_t kStatusFailedFlushes = 15;
// The cut of descriptions compared with what was posted.
inline constexpr size_t kStatusDescriptionChars = 140;

struct StatusTables {
  bound::Guarded<std::map<HeadKey, StatusToSay>> to_say{bound::leaf_lock_level};
  bound::Guarded<std::map<HeadKey, RememberedState>> forge_states{bound::leaf_lock_level};
  bound::Guarded<std::map<HeadKey, SaidEntry>> said{bound::leaf_lock_level};
  bound::Guarded<std::set<HeadKey>> capped{bound::leaf_lock_level};
  bound::Guarded<std::map<HeadKey, PostedEntry>> posted{bound::leaf_lock_level};
};

// What a flush needs of its surroundings beyond the tables. The defaults are
// the service's own: the clock, the repo's webhook state, the forge's
// budget-hold report and this machine's load, the tenant's width limiter,
// the pauses between retries and the failed-heal record.
struct StatusEnv {
  std::function<uint64_t()> now;
  std::function<bool(std::string_view repo)> webhook_live;
  std::function<bool()> machine_pressed;  // the memory part of the pressure test
  std::vector<std::chrono::milliseconds> pauses = kStatusPostPauses;
  std::function<void(std::string_view kind, std::string_view subject, std::string_view detail)> failed_heal;
};

// The service's tables.
StatusTables& status_tables(TenantService& service);
// The service's environment for flushes (tests replace parts of it).
StatusEnv status_env(TenantService& service);
void set_status_env(TenantService& service, StatusEnv env);

// The address of a change's move page on the web UI at `ui_base`
// ("{ui_base}/move?repo=..&from=..", both percent-encoded); none without a
// base or a branch.
std::optional<std::string> move_page_link_at(std::string_view ui_base, std::string_view repo, std::string_view from);
// The move page of the open change whose head is `commit`, at the UI address
// the daemon was told; none when either is unknown. A status posted for the
// head links there.
std::optional<std::string> move_page_status_link(TenantService& service, std::string_view repo,
                                                 std::string_view commit);

// What a move's status is posted with: its description and the link.
struct StatusTexts {
  std::string description;
  std::optional<std::string> target_url;
  friend bool operator==(const StatusTexts&, const StatusTexts&) = default;
};
// The texts of a status whose words are `text`, about the change of branch
// `from` at `head` (`change` when the move has an open change). With a base
// address (the public one, else the UI's) the words stand and the link is
// the move page ("{base}/move?repo=..&from=..&head=..", and "&check=.." for
// a red or config text when `with_check`; the values percent-encoded).
// Without one, a red or config text makes room within 140 characters for
// where its logs are read (" · logs: halvorix call log --change {n}", or
// "--repo {} --from {}" without a change), and the link is the change's page
// on the forge.
StatusTexts status_texts(TenantService& service, std::string_view repo, std::string_view from, std::string_view head,
                         std::string_view text, const OpenChange* change, std::string_view check, bool with_check);
// The base address statuses link to: the public one, else the UI's.
std::optional<std::string> status_base_address(TenantService& service);
// The same with the base address given.
StatusTexts status_texts_at(const std::optional<std::string>& base, std::string_view repo, std::string_view from,
                            std::string_view head, std::string_view text, const OpenChange* change,
                            std::string_view check, bool with_check);

// Queues a status, replacing one queued for the same head. Sends nothing.
void queue_status(TenantService& service, std::string_view repo, std::string_view commit, forge::StatusState state,
                  std::string_view text, std::string_view description, std::optional<std::string> link);

// The steps of a flush over the queued statuses, for a caller that holds
// their leaf lock for the whole step: the repo's keys, less the heads to
// leave alone, ascending; then those statuses taken out of the map, in the
// keys' order (a key the map no longer holds gives nothing).
std::vector<HeadKey> unsaid_status_keys(const std::map<HeadKey, StatusToSay>& to_say, std::string_view repo,
                                        const std::set<std::string>& leave);
std::vector<std::pair<HeadKey, StatusToSay>> take_pending_statuses(std::map<HeadKey, StatusToSay>& to_say,
                                                                   std::vector<HeadKey> keys);

// Whether anything is queued for the repo.
bool has_queued_statuses(TenantService& service, std::string_view repo);
// Drops the statuses still queued for the repo (a shadow repo's).
void drop_queued_statuses(TenantService& service, std::string_view repo);

// For a caller that has just posted a status itself (and only when the post
// succeeded): drops the status queued for the head, then notes it as said.
void note_direct_status(TenantService& service, std::string_view repo, std::string_view commit, forge::StatusState state,
                        std::string_view text);

// Remembers that the forge shows `state` (0, 1, 2 or 255) for the head, now.
void note_forge_state(TenantService& service, std::string_view repo, std::string_view commit, uint8_t state);
// The remembered state when there is one and the webhook is live or it was
// learned under 300 s ago; otherwise kForgeStateUnknown.
uint8_t known_forge_state(TenantService& service, std::string_view repo, std::string_view commit,
                          bool webhook_live);
// A delivery named a new head: remembers "none" unless a state is remembered.
void note_new_head(TenantService& service, std::string_view repo, std::string_view commit);
// A delivery reported a "ci" status on the head: the next look reads the forge.
void forget_forge_state(TenantService& service, std::string_view repo, std::string_view commit);
// Notes the forge state and records (state, text) as said for the head.
void note_status_said(TenantService& service, std::string_view repo, std::string_view commit, forge::StatusState state,
                      std::string_view text);

// The flush of one repo: takes its queued statuses (but those of the held
// back commits), drops what the forge already shows or was said moments ago,
// posts the rest through the tenant's width limiter and notes what was said.
// Gives the first error met; a 422 caps the head for good, any other failed
// post leaves its status queued for the next flush (for 15 flushes in a row
// at most), so the repo's next pass says it once the forge answers again.
Status say_statuses(TenantService& service, std::string_view repo, forge::Forge& forge,
                    const std::set<std::string>& hold_back);

// The flush as the repo step and the repo pass run it: a failed flush is
// recorded as the failed healing action "status.post" (subject the repo,
// detail the error's full text) and given back.
Status flush_statuses(TenantService& service, std::string_view repo, forge::Forge& forge,
                      const std::set<std::string>& hold_back);
// The same, holding back the commits `held` names (asked under the queue's
// lock, once for each commit queued for the repo).
Status flush_statuses_but(TenantService& service, std::string_view repo, forge::Forge& forge,
                          const std::function<bool(std::string_view)>& held);
// How many moves the repo step judges between two flushes: the tenant's
// width, at least 1.
uint64_t status_flush_every(TenantService& service);

// Whether a queued status is to be posted, by the rules of the flush; the
// description is compared on its first 140 characters. A red said for the
// head is not posted again for a red of the same failing checks.
bool status_wanted(const StatusToSay& status, const std::optional<SaidEntry>& said, uint8_t seen, bool capped,
                   const std::optional<PostedEntry>& posted, uint64_t now);

// Whether a failed status post was the forge refusing it: the error with its
// causes holds ": 422 " or ends with ": 422".
bool is_status_refused_422(const Error& error);
// Whether a status description is of the waiting kind: it begins, ASCII
// case aside, with "waiting" or "every allowed backend".
bool is_waiting_description(std::string_view text);

}  // namespace halvorix::daemon
