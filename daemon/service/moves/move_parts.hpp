#pragma once
// The parts of a move view (its wait, bisection, place in line, batch, who
// put it first, its causes) and the approval a wait asks for with its
// rejection: their readers from a JSON value already parsed (a zazo-journal
// line, a value a tagged record set aside), the phase the merge train gives a
// wait, and the rejection files of the tenant's store.
//
// The records and their JSON forms are those of move_view.hpp;
// the readers here apply the same rules to a value in memory, whose errors
// carry the bare message (a value has no lines or columns).

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

Result<Wait> read_wait_value(const nlohmann::json& v);
Result<Bisect> read_bisect_value(const nlohmann::json& v);
Result<Eta> read_eta_value(const nlohmann::json& v);
Result<Batch> read_batch_value(const nlohmann::json& v);
Result<Chosen> read_chosen_value(const nlohmann::json& v);
Result<Cause> read_cause_value(const nlohmann::json& v);
Result<Ask> read_ask_value(const nlohmann::json& v);
Result<Rejection> read_rejection_value(const nlohmann::json& v);

// The approval a wait asks for as a JSON value: its eight keys always, in
// byte order, `rejected` null when there is none.
nlohmann::json ask_value(const Ask& ask);

// A field of type "X or null": null is none, any other value is read as X.
template <class T, class Reader>
Result<std::optional<T>> read_optional_value(const nlohmann::json& v, Reader&& read);

// The words of a wait's `on` that readers tell apart.
inline constexpr std::array<std::string_view, 25> kWaitOnWords{
    "red",    "green",  "compute", "waiting", "landing",  "judging",  "bisect",  "target",   "parent",
    "paused", "engine", "hold",    "early",   "again",    "first",    "train",   "ahead",    "draft",
    "event",  "fix",    "conflict", "approval", "debounce", "superseded", "ejected"};

// Fills an empty `phase`; a phase already set is kept.
void fill_wait_phase(Wait& wait);

// What the move page reads as the move's wait word: the wait's `on`, or
// without one the move's state ("queued" read as "compute", "blocked" as
// "parent").
std::string shown_wait_on(const MoveView& move);

// "rejections/{repo with / as __, file-safe}/{from, file-safe}.json".
std::string rejection_key(std::string_view repo, std::string_view from);
// Writes the rejection of its move (indented JSON), replacing an earlier one.
Status write_rejection(const seam::TenantStore& store, const Rejection& rejection);
// The move's rejection of `head`; none without a file, for a closed one
// ("null") or for one of another head; a file that does not read is an
// error in the context "{key} does not read".
Result<std::optional<Rejection>> read_rejection(const seam::TenantStore& store, std::string_view repo,
                                                std::string_view from, std::string_view head);

template <class T, class Reader>
Result<std::optional<T>> read_optional_value(const nlohmann::json& v, Reader&& read) {
  if (v.is_null()) return std::optional<T>{};
  auto r = read(v);
  if (!r) return std::unexpected(std::move(r).error());
  return std::optional<T>(std::move(*r));
}

}  // namespace halvorix::daemon
