#pragma once
// Small operations several daemon parts use around their records: the key a
// move verdict is indexed under by its source branch or head commit, the
// tenant of a record moved to another tenant, the id of a link message, a
// name looked up in the rest of a list, and the orders in which versions,
// job runs, unshipped changes, pieces of work, cost rollups and train
// entries are sorted (each a "less than" for a stable sort). None fails.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::daemon {

// The two ways a verdict is indexed.
enum class VerdictIndexKind { from, head };
std::string_view verdict_index_word(VerdictIndexKind kind);

// "vindex/{repo}/{kind}/{value}": the repo with `/` as `__` and made a safe
// file name, the value made a safe file name (`_` when that leaves nothing).
std::string verdict_index_key(std::string_view repo, VerdictIndexKind kind, std::string_view value);

// Sets the object's `tenant` to the new name when it is a string equal to
// the old one; anything else (no such entry, another type, another tenant,
// not an object) is left as it is.
void retag_tenant(nlohmann::json& object, std::string_view old_tenant, std::string_view new_tenant);

// The `id` of a link message that is an object with a string `id`.
std::optional<std::string> link_message_id(nlohmann::json&& value);

// Whether an entry of exactly this name follows in [it, end): `it` is left
// just after it, or at the end.
template <class It>
bool list_has_name(It& it, It end, std::string_view name) {
  while (it != end) {
    const bool found = std::string_view(it->name) == name;
    ++it;
    if (found) return true;
  }
  return false;
}

// ---- sort orders ------------------------------------------------------------

// Texts by their bytes: job run ids, display texts.
bool text_less(std::string_view a, std::string_view b);
// Release versions, newest first; versions that do not parse last.
bool version_newest_first(std::string_view a, std::string_view b);
// Release versions, oldest first; versions that do not parse first.
bool version_oldest_first(std::string_view a, std::string_view b);

// An unshipped change: its state word, then an optional number.
struct UnshippedOrder {
  std::string_view state;
  std::optional<uint64_t> number;
};
// unjudged 0, green 1, red 2, promoting 3, releasing 4, any other 99.
int unshipped_state_rank(std::string_view state);
// Lower rank first; on equal ranks one with a number before one without,
// and of two with numbers the larger first.
bool unshipped_less(const UnshippedOrder& a, const UnshippedOrder& b);

// The order of a repo's pieces of work: class, then the two numbers, then
// the text, all ascending.
struct WorkOrderKey {
  uint8_t class_rank = 0;
  uint64_t first = 0;
  uint64_t second = 0;
  std::string text;
};
bool work_order_less(const WorkOrderKey& a, const WorkOrderKey& b);

// A cost rollup entry's place: the larger sum first, then the larger third
// figure, then the three key texts ascending.
struct CostRollupOrder {
  std::array<std::string_view, 3> key;
  double sum = 0;
  double third = 0;
};
bool cost_rollup_less(const CostRollupOrder& a, const CostRollupOrder& b);

// A merge-train entry: its number ascending, then its display text.
bool train_entry_less(uint64_t a_number, std::string_view a_text, uint64_t b_number, std::string_view b_text);

}  // namespace halvorix::daemon
