#pragma once
// The records judging reads and writes in the tenant's store, as far as the
// repo pass, job judging and the culprit search need them: the booked
// verdict of a move (`verdicts/`), the open work of a change (`open-work/`)
// and the first sighting of a head (`seen/`). Keys are made with the name
// forms of store/record_files.hpp.
//
// The verdict's own files (the verdict, its index and pointers) are the
// booking module's: daemon/service/booking/verdict_files.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/record_members.hpp"
#include "core/move_verdict.hpp"
#include "core/work_item.hpp"
#include "core/work_records.hpp"
#include "daemon/service/booking/booking.hpp"
#include "seam/store.hpp"
#include "seam/unreadable.hpp"

namespace halvorix::daemon {

// ---- verdicts -------------------------------------------------------------------

// The verdict record is core's; its files, pointers and booking are
// daemon/service/booking/'s.
using core::MoveVerdict;

// ---- open work --------------------------------------------------------------------

// The open work of a change (one record per repo and source branch).
struct Work {
  HALVORIX_MEMBERS_OUT_OF_LINE(Work);

  core::Whose whose = core::Whose::yours;  // "yours" when the file has none
  core::WorkKind kind = core::WorkKind::fix;
  std::string repo;
  std::string from;
  std::string to;
  std::string head;
  std::vector<core::WorkItem> items;
  std::optional<std::string> claimed_by;
  std::optional<uint64_t> claimed_at;
  std::optional<uint64_t> lease;
  uint64_t held = 0;
  std::vector<core::Attempt> attempts;
  bool pushed = false;
  uint64_t at = 0;
  uint64_t handed_back = 0;
  friend bool operator==(const Work&, const Work&) = default;
};

// "open-work/{repo dir}/{escaped key}.json".
std::string open_work_key(std::string_view repo, std::string_view key);
// "work/{repo dir}/{file-safe key}.json": where records were kept before
// the escaped keys; read and closed only (the branch-key upgrade moves them).
std::string legacy_work_path(std::string_view repo, std::string_view key);
// "red-logs/{repo dir}/{escaped key}" and its older "kept/{repo dir}/{file-safe key}".
std::string red_log_dir(std::string_view repo, std::string_view key);
std::string kept_log_dir(std::string_view repo, std::string_view key);
// None when absent or closed ("null"), and then the legacy record of exactly
// this repo and key, if any; "{key} does not read" when a file does not
// decode.
Result<std::optional<Work>> read_open_work(const seam::TenantStore& store, std::string_view repo,
                                           std::string_view key);
// The legacy record when its own repo and from are exactly these.
Result<std::optional<Work>> read_legacy_work(const seam::TenantStore& store, std::string_view repo,
                                             std::string_view key);
// Whether the kept logs under the key's file-safe form are this change's:
// its file-safe form replaced nothing, or a legacy record of exactly this
// change is there (a read error counts as no).
bool kept_dir_is_own(const seam::TenantStore& store, std::string_view repo, std::string_view key);
// Removes the change's red logs and, with `kept`, its kept logs; the first
// store error ends it.
Status remove_work_logs(const seam::TenantStore& store, std::string_view repo, std::string_view key, bool kept);
// A record read from a JSON value under the value rules: keys in byte
// order, unknown keys ignored (in its items, causes and attempts too), null
// told as "unit value", bare messages; the first error of the record or of
// a part inside it fails the whole record.
Result<Work> work_from_value(const nlohmann::json& value);
// Writes the record whole (pretty JSON) under its repo and `from`.
Status write_open_work(const seam::TenantStore& store, const Work& work);
// Removes the record (writing "null" when the removal fails), a legacy
// record of the same change, and the change's logs.
Status close_open_work(const seam::TenantStore& store, std::string_view repo, std::string_view key);

// ---- first sightings ----------------------------------------------------------------

// The time a head was first seen (booking/seen_marks.hpp's
// `record_first_seen`); a mark that is there but does not read is handed to
// `unreadable` before `now` is written over it. Never fails.
Result<uint64_t> first_seen_at(const seam::TenantStore& store, std::string_view repo, std::string_view head,
                               uint64_t now, const seam::UnreadableSink& unreadable = {});

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::Work> {
  using R = daemon::Work;
  static constexpr std::string_view name = "Work";
  static constexpr bool strict = false;
  static constexpr auto keys = KeyList{
      key("whose", &R::whose),
      key("kind", &R::kind, must),
      key("repo", &R::repo, must),
      key("from", &R::from, must),
      key("to", &R::to),
      key("head", &R::head, must),
      key("items", &R::items, must),
      key("claimed_by", &R::claimed_by),
      key("claimed_at", &R::claimed_at),
      key("lease", &R::lease, omit_empty),
      key("held", &R::held, omit_empty),
      key("attempts", &R::attempts),
      key("pushed", &R::pushed),
      key("at", &R::at, must),
      key("handed_back", &R::handed_back, KeyRule{.omit_empty = true, .machine_word = true})};
};

// Read by its description; written by hand (`lease` left out when none,
// `held` and `handed_back` when 0).
template <>
struct Codec<daemon::Work> {
  static void write_json(JsonOut& out, const daemon::Work& v);
};

}  // namespace halvorix::base
