#pragma once
// Small steps the daemon's modules pass into their walks and views: the
// directory-size walk of the runners' reaper, the account-name test, the
// numeric cursors of the live pages, the pause point of long work during a
// daemon swap, the words of a job's `keeps`, the landing's filter of moves
// already in the landed commit, and two steps of a repo move.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "daemon/service/jobs/staged_update.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// The measure of a path, symbolic links not followed: 0 when it cannot be
// examined, its own length for anything but a directory, the sum of its
// entries' measures for a directory. Never fails.
uint64_t dir_size(const std::filesystem::path& path);
// One step of that walk: the running total plus the entry's measure, or the
// total unchanged when the entry could not be read.
uint64_t dir_size_add(uint64_t total, const std::filesystem::directory_entry* entry, std::error_code read_error);

// Whether the accounts (read afresh) hold one whose name is exactly `name`;
// accounts that cannot be read count as none.
bool is_account_name(const seam::TenantStore& store, std::string_view name);

// (key, number) for an entry whose value is a string of decimal digits (a
// leading plus allowed) within 64 bits; none for any other entry.
std::optional<std::pair<std::string, uint64_t>> numeric_entry(std::string_view key, const nlohmann::json& value);

// Gives way to a daemon swap: the work, counted in flight while `counted`
// is set, is counted out, then in again once no fresh pause or drain marker
// holds it back; `counted` is set after.
void pause_point(bool& counted, const std::filesystem::path& home);

// "all", "greens" or "none"; null for a job with no such setting.
nlohmann::json keeps_word(std::optional<StagedKeeps> keeps);

// A copy of the move when its head commit is an ancestor of the landed
// commit (or is it) in the mirror; none otherwise, and for any git failure.
std::optional<MoveView> landed_contains_move(const std::filesystem::path& mirror, const MoveView& move,
                                             std::string_view landed);

// `kept` when set; otherwise none when `unchanged` is set or `b` equals
// `a`; otherwise `b`.
std::optional<std::string> keep_or_replace_text(const std::optional<std::string>& kept, bool unchanged,
                                                std::string_view a, std::string_view b);

// Whether the opened directory yields an entry (one that fails to read
// counts); false when it did not open or is empty.
bool dir_has_entries(std::filesystem::directory_iterator* opened, std::error_code open_error);

}  // namespace halvorix::daemon
