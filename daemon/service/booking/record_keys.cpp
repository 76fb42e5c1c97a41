/*
 * Builds index keys, edits single fields of JSON records and compares entries for sorting. The
 * functions keep no state and touch no store. The comparisons go field by field and return false
 * for equal entries, as a sort needs of a strict order. Both version orders rest on one helper,
 * called with its arguments swapped for the opposite direction.
 */
#include "daemon/service/booking/record_keys.hpp"

#include <nlohmann/json.hpp>

#include "core/list_utils.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

std::string_view verdict_index_word(VerdictIndexKind kind) {
  return kind == VerdictIndexKind::from ? "from" : "head";
}

std::string verdict_index_key(std::string_view repo, VerdictIndexKind kind, std::string_view value) {
  std::string value_part = store::safe_file_name(value);
  // An empty part would leave the key ending in a slash, with no name under the kind's folder.
  if (value_part.empty()) value_part = "_";
  std::string out = "vindex/";
  // Slashes become "__" before the name is made file-safe, so the repo stays one path segment:
  // "acme/app" goes in as "acme__app".
  out += store::safe_file_name(store::replace_slashes(repo, '/', "__"));
  out += '/';
  out += verdict_index_word(kind);
  out += '/';
  out += value_part;
  return out;
}

void retag_tenant(nlohmann::json& object, std::string_view old_tenant, std::string_view new_tenant) {
  if (!object.is_object()) return;
  auto it = object.find("tenant");
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>() != old_tenant) return;
  *it = std::string(new_tenant);
}

// The id is moved out of `value`, so the caller must not use that field afterwards; on none,
// `value` is untouched.
std::optional<std::string> link_message_id(nlohmann::json&& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("id");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return std::move(it->get_ref<std::string&>());
}

bool text_less(std::string_view a, std::string_view b) { return a < b; }

namespace detail_record_keys {
// Newer first: element by element the larger first, a longer list first
// when one is a prefix of the other; one that parses before one that does
// not.
bool newer(const std::optional<std::vector<uint64_t>>& a, const std::optional<std::vector<uint64_t>>& b) {
  // Two versions that do not parse are equal here, which keeps the order strict.
  if (!a || !b) return a && !b;
  // The swapped ranges turn "less" into "newer": {1,10} comes before {1,9}, and {1,2,0} before
  // {1,2}.
  return std::lexicographical_compare(b->begin(), b->end(), a->begin(), a->end());
}
}  // namespace detail_record_keys

bool version_newest_first(std::string_view a, std::string_view b) {
  return detail_record_keys::newer(core::parse_version(a), core::parse_version(b));
}

bool version_oldest_first(std::string_view a, std::string_view b) {
  return detail_record_keys::newer(core::parse_version(b), core::parse_version(a));
}

int unshipped_state_rank(std::string_view state) {
  if (state == "unjudged") return 0;
  if (state == "green") return 1;
  if (state == "red") return 2;
  if (state == "promoting") return 3;
  if (state == "releasing") return 4;
  return 99;
}

bool unshipped_less(const UnshippedOrder& a, const UnshippedOrder& b) {
  const int ra = unshipped_state_rank(a.state), rb = unshipped_state_rank(b.state);
  if (ra != rb) return ra < rb;
  // Green 7 comes before green 5, and both before red 9, whose rank was settled above.
  if (a.number && b.number) return *a.number > *b.number;
  // Two entries without a number compare equal, so a stable sort keeps their given order.
  return a.number && !b.number;
}

bool work_order_less(const WorkOrderKey& a, const WorkOrderKey& b) {
  if (a.class_rank != b.class_rank) return a.class_rank < b.class_rank;
  if (a.first != b.first) return a.first < b.first;
  if (a.second != b.second) return a.second < b.second;
  return text_less(a.text, b.text);
}

// Neither figure may be NaN: it differs from everything yet is never larger, which breaks the
// ordering a sort relies on.
bool cost_rollup_less(const CostRollupOrder& a, const CostRollupOrder& b) {
  if (a.sum != b.sum) return a.sum > b.sum;
  if (a.third != b.third) return a.third > b.third;
  return a.key < b.key;
}

bool train_entry_less(uint64_t a_number, std::string_view a_text, uint64_t b_number, std::string_view b_text) {
  if (a_number != b_number) return a_number < b_number;
  return text_less(a_text, b_text);
}

}  // namespace halvorix::daemon
