/*
 * Reads the parts of a move view from JSON values already in memory, settles a wait's phase and
 * shown word, and keeps one rejection file per move. The readers all go through one template, so
 * they share its length check and then follow the record descriptions in the header. A rejection
 * is found by repo and source name, and counts only when its stored head is the one asked about.
 */
#include "daemon/service/moves/move_parts.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_value.hpp"
#include "base/yaml_json.hpp"
#include "daemon/service/train/move_texts.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

namespace detail_move_parts {

// A record from a parsed value. An array with more elements than the record
// has fields is refused by its length (the text reader would only see
// trailing characters).
template <class T>
Result<T> read_part(const nlohmann::json& v) {
  // Chosen has two fields, so an array of three fails with "invalid length 3, expected 2 elements
  // in sequence". Shorter arrays and other kinds of value pass on to from_json_value, which judges
  // them.
  constexpr size_t fields = base::shape_size<T>();
  if (v.is_array() && v.size() > fields)
    return fail("invalid length {}, expected {} elements in sequence", v.size(), fields);
  return base::from_json_value<T>(v);
}

}  // namespace detail_move_parts

Result<Wait> read_wait_value(const nlohmann::json& v) { return detail_move_parts::read_part<Wait>(v); }
Result<Bisect> read_bisect_value(const nlohmann::json& v) { return detail_move_parts::read_part<Bisect>(v); }
Result<Eta> read_eta_value(const nlohmann::json& v) { return detail_move_parts::read_part<Eta>(v); }
Result<Batch> read_batch_value(const nlohmann::json& v) { return detail_move_parts::read_part<Batch>(v); }
Result<Chosen> read_chosen_value(const nlohmann::json& v) { return detail_move_parts::read_part<Chosen>(v); }
Result<Cause> read_cause_value(const nlohmann::json& v) { return detail_move_parts::read_part<Cause>(v); }
Result<Ask> read_ask_value(const nlohmann::json& v) { return detail_move_parts::read_part<Ask>(v); }
Result<Rejection> read_rejection_value(const nlohmann::json& v) { return detail_move_parts::read_part<Rejection>(v); }

nlohmann::json ask_value(const Ask& ask) { return base::to_json_value(ask); }

void fill_wait_phase(Wait& wait) {
  if (!wait.phase.empty()) return;
  // Only the presence of a position counts here, not its value, so a position of 0 is still a
  // position. `on` and `position` must therefore be set before this call.
  wait.phase = std::string(train_entry_class(wait.on, wait.position.has_value()));
}

std::string shown_wait_on(const MoveView& move) {
  // The wait's own word goes before the state: a queued move waiting on "ahead" reads "ahead", and
  // one with no wait, or an empty `on`, reads "compute". States without a mapping, such as "red",
  // are returned as they are.
  if (move.wait && !move.wait->on.empty()) return move.wait->on;
  if (move.state == "queued") return "compute";
  if (move.state == "blocked") return "parent";
  return move.state;
}

std::string rejection_key(std::string_view repo, std::string_view from) {
  return fmt::format("rejections/{}/{}.json", store::repo_record_dir(repo), store::safe_file_name(from));
}

// The key is made from the record's own repo and from, so both must be filled in before the call.
Status write_rejection(const seam::TenantStore& store, const Rejection& rejection) {
  return store::write_record_pretty(store, rejection_key(rejection.repo, rejection.from), rejection);
}

Result<std::optional<Rejection>> read_rejection(const seam::TenantStore& store, std::string_view repo,
                                                std::string_view from, std::string_view head) {
  HX_ASSIGN(std::optional<Rejection> found, store::read_closable_record<Rejection>(store, rejection_key(repo, from)));
  // A rejection of another head stays in the store and is answered as none, not as an error.
  if (found && found->head == head) return found;
  return std::optional<Rejection>{};
}

}  // namespace halvorix::daemon
