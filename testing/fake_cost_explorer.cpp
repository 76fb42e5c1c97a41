/*
 * Builds and reads the JSON of Cost Explorer calls for tests. cost_and_usage_page() writes an
 * answer, while the other two functions take a request body apart so that a test can check what
 * was asked.
 */
#include "testing/fake_cost_explorer.hpp"

#include <nlohmann/json.hpp>

namespace halvorix::testing {

// Days and groups keep the order given, and amounts stay strings, so no rounding creeps in.
std::string cost_and_usage_page(const std::vector<CostDay>& days, const std::string& next) {
  nlohmann::json results = nlohmann::json::array();
  for (const auto& d : days) {
    nlohmann::json groups = nlohmann::json::array();
    for (const auto& [type, amount] : d.groups)
      groups.push_back({{"Keys", {type}}, {"Metrics", {{"UnblendedCost", {{"Amount", amount}, {"Unit", "USD"}}}}}});
    results.push_back({{"TimePeriod", {{"Start", d.start}, {"End", d.start}}},
                       {"Total", nlohmann::json::object()},
                       {"Groups", std::move(groups)},
                       {"Estimated", d.estimated}});
  }
  nlohmann::json page{{"GroupDefinitions", {{{"Type", "DIMENSION"}, {"Key", "USAGE_TYPE"}}}},
                      {"ResultsByTime", std::move(results)},
                      {"DimensionValueAttributes", nlohmann::json::array()}};
  // Without the field a client sees the last page.
  if (!next.empty()) page["NextPageToken"] = next;
  return page.dump();
}

std::vector<std::pair<std::string, std::string>> cost_request_tags(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto v = nlohmann::json::parse(body, nullptr, false);
  if (!v.is_object() || !v.contains("Filter")) return out;
  const auto& f = v["Filter"];
  // Takes the first value of a tag filter; an entry without tags or values is passed over.
  auto one = [&](const nlohmann::json& e) {
    if (e.contains("Tags") && e["Tags"].contains("Key") && e["Tags"].contains("Values") && !e["Tags"]["Values"].empty())
      out.emplace_back(e["Tags"]["Key"].get<std::string>(), e["Tags"]["Values"][0].get<std::string>());
  };
  // A filter is either a list under "And" or a single condition, and both end in the same list.
  if (f.contains("And"))
    for (const auto& e : f["And"]) one(e);
  else
    one(f);
  return out;
}

std::pair<std::string, std::string> cost_request_period(const std::string& body) {
  const auto v = nlohmann::json::parse(body, nullptr, false);
  // A body that is not JSON or has no period gives two empty strings.
  if (!v.is_object() || !v.contains("TimePeriod")) return {};
  return {v["TimePeriod"].value("Start", ""), v["TimePeriod"].value("End", "")};
}

}  // namespace halvorix::testing
