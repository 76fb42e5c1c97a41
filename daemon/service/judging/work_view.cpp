/*
 * Turns a stored open-work record into the JSON a view shows. The overload for a Work writes the
 * record as JSON, parses it back and hands it to the JSON overload, which rewrites the two sorting
 * words and fills in a missing head. stored_tip_sha is the last source for that head, so the store
 * is read only when the record and its items name no commit.
 */
#include "daemon/service/judging/work_view.hpp"

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"

namespace halvorix::daemon {

namespace detail_work_view {

std::string text_at(const nlohmann::json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace detail_work_view

std::optional<std::string> stored_tip_sha(TenantService& service, std::string_view repo, std::string_view branch) {
  using detail_work_view::text_at;
  const seam::TenantStore store = service.tenant_store();
  auto keys = seam::store_list(store, "flow/tips/");
  if (!keys) return std::nullopt;
  for (const std::string& key : *keys) {
    auto bytes = seam::store_read(store, key);
    // A record that cannot be read or parsed is passed over, so one bad tip does not hide the
    // others.
    if (!bytes || !*bytes) continue;
    auto tip = base::json_value_from_str(**bytes);
    if (!tip || !tip->is_object()) continue;
    if (text_at(*tip, "repo") != repo || text_at(*tip, "branch") != branch) continue;
    auto it = tip->find("sha");
    if (it != tip->end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

nlohmann::json work_item_json(TenantService& service, nlohmann::json work) {
  using detail_work_view::text_at;
  if (!work.is_object()) work = nlohmann::json::object();
  // The record's own kind has to be saved as item before the sorting word overwrites it below; a
  // record without one gets null.
  const nlohmann::json item = work.contains("kind") ? work["kind"] : nlohmann::json(nullptr);
  work["item"] = item;
  const bool flake = text_at(work, "whose") == "grey" || text_at(work, "from").starts_with("flake/");
  const bool rebase = item.is_string() && item.get_ref<const std::string&>() == "rebase";
  // Flake wins over rebase: a rebase whose key is flake/x is shown as flake.
  work["kind"] = flake ? "flake" : rebase ? "conflict" : "red";
  if (text_at(work, "head").empty()) {
    nlohmann::json head = nullptr;
    if (auto items = work.find("items"); items != work.end() && items->is_array())
      for (const auto& i : *items) {
        std::string h = text_at(i, "head");
        if (!h.empty()) {
          head = std::move(h);
          break;
        }
      }
    if (head.is_null())
      if (auto tip = stored_tip_sha(service, text_at(work, "repo"), text_at(work, "to"))) head = *tip;
    work["head"] = std::move(head);
  }
  return work;
}

nlohmann::json work_item_json(TenantService& service, const Work& work) {
  auto form = base::json_value_from_str(base::to_json(work));
  return work_item_json(service, form ? std::move(*form) : nlohmann::json::object());
}

}  // namespace halvorix::daemon
