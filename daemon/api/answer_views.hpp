#pragma once
// The reviewed views of the tenant operations' answers: per operation, a
// static description of which fields of its answer a tenant may see, which
// are withheld, and which hold backend names shown the way the viewer sees
// them. A field its view does not list never reaches a tenant, whatever the
// arm put into it; an operation without a view is refused to tenants.
//
// Owns the views table (built once, on first use, and never changed). Calls
// nothing. Called by the op call path (run_op_checked) before an arm runs
// and on its answer.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::daemon {

enum class ViewKind : uint8_t {
  dropped,       // removed: a key of an object disappears, anything else becomes null
  single,        // null, a boolean, a number or a text passes; a list or an object becomes null
  whole,         // passes unchanged
  backend,       // a text becomes the backend's label for the viewer; anything else null
  fields,        // an object keeping only the listed fields, each through its node
  list,          // a list, each element through the node
  map,           // an object keeping every key, each value through the node
  alternatives,  // the first alternative that fits the value's kind
};

struct ViewNode {
  ViewKind kind = ViewKind::single;
  // fields: (name, node) in the order listed; a name listed twice counts once.
  std::vector<std::pair<std::string, const ViewNode*>> fields;
  // list and map: the one node; alternatives: each in order.
  std::vector<const ViewNode*> items;
  // fields: the same pairs in ascending name order (an object's members
  // come in that order, so one walk matches both); filled when the table is
  // read.
  std::vector<std::pair<std::string_view, const ViewNode*>> by_name;
};

// The view of the operation with exactly this name; nullptr when it has
// none. The node lives for the whole run.
const ViewNode* op_subject_class(std::string_view op);

// How a backend's name shows to the viewer of a call.
using BackendLabel = std::function<std::string(std::string_view)>;

// The answer reduced by the view. Never fails.
nlohmann::json reduce_by_view(const ViewNode& view, const nlohmann::json& value, const BackendLabel& label);
// The same, taking the answer: what the view withholds is taken out of it
// and what passes stays where it is, never copied.
nlohmann::json reduce_by_view(const ViewNode& view, nlohmann::json&& value, const BackendLabel& label);

// The node of the field `key` of a fields node; nullptr when the view does
// not list it. `from` is where the search of the sorted names starts: ask
// for an object's members in ascending order, starting from 0.
const ViewNode* view_field(const ViewNode& view, std::string_view key, size_t& from);

// The names of the operations that have a view, in table order.
std::vector<std::string_view> ops_with_views();

}  // namespace halvorix::daemon
