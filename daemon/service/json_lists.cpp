/*
 * Turns loosely shaped JSON into rows, briefs and joined lists without failing on a wrong type:
 * each value's type is checked before it is read. The first two functions keep one output per
 * array element or entry, while the three joins go through `array_member` and pass over objects
 * without the array.
 */
#include "daemon/service/json_lists.hpp"

#include <nlohmann/json.hpp>

namespace halvorix::daemon {

namespace detail_json_lists {

// The result points into `object`, so it holds only while that object lives unchanged.
const nlohmann::json* array_member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace detail_json_lists

std::vector<HubDaemonRow> hub_daemon_rows(const nlohmann::json& daemons) {
  std::vector<HubDaemonRow> out;
  if (!daemons.is_array()) return out;
  for (const nlohmann::json& d : daemons) {
    HubDaemonRow row;
    // Members are judged separately: {"name":"a","alarms":-1} keeps the name and leaves `alarms`
    // unset.
    if (d.is_object()) {
      if (auto n = d.find("name"); n != d.end() && n->is_string()) row.name = n->get<std::string>();
      // Only a whole number reads as a count: 2.0 is not one.
      if (auto a = d.find("alarms"); a != d.end() && a->is_number_integer() && (a->is_number_unsigned() || a->get<int64_t>() >= 0))
        row.alarms = a->get<uint64_t>();
      if (auto o = d.find("online"); o != d.end() && o->is_boolean()) row.online = o->get<bool>();
    }
    // Pushed even for a non-object element, which gives a row of defaults.
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<nlohmann::json> backlog_failure_briefs(const std::vector<nlohmann::json>& entries) {
  std::vector<nlohmann::json> out;
  out.reserve(entries.size());
  for (const nlohmann::json& e : entries) {
    nlohmann::json brief = nlohmann::json::object();
    for (const char* k : {"check", "failed", "repro"}) {
      const auto it = e.is_object() ? e.find(k) : e.end();
      // An entry {"check":"a"} gives "a", null, null; a non-object entry gives three nulls.
      brief[k] = e.is_object() && it != e.end() ? *it : nlohmann::json(nullptr);
    }
    out.push_back(std::move(brief));
  }
  return out;
}

// The pointers reach into `objects`, which must outlive them unmodified.
std::vector<const nlohmann::json*> changed_items(const std::vector<nlohmann::json>& objects) {
  std::vector<const nlohmann::json*> out;
  for (const nlohmann::json& o : objects)
    if (const nlohmann::json* list = detail_json_lists::array_member(o, "changed"))
      for (const nlohmann::json& item : *list) out.push_back(&item);
  return out;
}

std::vector<nlohmann::json> running_items(const std::vector<nlohmann::json>& objects) {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& o : objects)
    if (const nlohmann::json* list = detail_json_lists::array_member(o, "running"))
      out.insert(out.end(), list->begin(), list->end());
  return out;
}

std::vector<nlohmann::json> missing_items(const std::map<std::string, nlohmann::json>& objects) {
  std::vector<nlohmann::json> out;
  // The map's key order sets the output order; the names themselves are dropped.
  for (const auto& [name, o] : objects)
    if (const nlohmann::json* list = detail_json_lists::array_member(o, "missing"))
      out.insert(out.end(), list->begin(), list->end());
  return out;
}

}  // namespace halvorix::daemon
