#include "exec/adapters/ec2_bill.hpp"

#include <cmath>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "exec/adapters/ec2_probes.hpp"

namespace halvorix::exec {

namespace detail_ec2_bill {

inline constexpr std::string_view kCeHost = "ce.us-east-1.amazonaws.com";
inline constexpr std::string_view kCeRegion = "us-east-1";
inline constexpr std::string_view kCeTarget = "AWSInsightsIndexService.GetCostAndUsage";

nlohmann::json tag_filter(const std::vector<std::pair<std::string, std::string>>& tags) {
  nlohmann::json each = nlohmann::json::array();
  for (const auto& [k, v] : tags)
    each.push_back({{"Tags", {{"Key", k}, {"Values", {v}}, {"MatchOptions", {"EQUALS"}}}}});
  if (each.size() == 1) return each[0];
  return nlohmann::json{{"And", std::move(each)}};
}

Result<double> amount_of(const nlohmann::json& group) {
  const auto metrics = group.find("Metrics");
  if (metrics == group.end() || !metrics->is_object()) return fail("a group without Metrics");
  const auto cost = metrics->find("UnblendedCost");
  if (cost == metrics->end() || !cost->is_object()) return fail("a group without UnblendedCost");
  const auto amount = cost->find("Amount");
  if (amount == cost->end() || !amount->is_string()) return fail("an UnblendedCost without an Amount");
  const std::string& text = amount->get_ref<const std::string&>();
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v))
    return fail("the amount \"{}\" is not a number", text);
  return v;
}

}  // namespace detail_ec2_bill

Result<CostAndUsage> get_cost_and_usage(const Ec2Api& api, const std::string& start, const std::string& end,
                                        const std::vector<std::pair<std::string, std::string>>& tags) {
  namespace d = detail_ec2_bill;
  CostAndUsage out;
  std::string token;
  for (;;) {
    nlohmann::json ask{{"TimePeriod", {{"Start", start}, {"End", end}}},
                       {"Granularity", "DAILY"},
                       {"Metrics", {"UnblendedCost"}},
                       {"GroupBy", {{{"Type", "DIMENSION"}, {"Key", "USAGE_TYPE"}}}}};
    if (!tags.empty()) ask["Filter"] = d::tag_filter(tags);
    if (!token.empty()) ask["NextPageToken"] = token;
    HX_ASSIGN(nlohmann::json page, aws_json_call(api, "ce", d::kCeHost, d::kCeRegion, d::kCeTarget, ask));
    if (!page.is_object()) return fail("GetCostAndUsage answered no object");
    if (auto results = page.find("ResultsByTime"); results != page.end() && results->is_array())
      for (const auto& day : *results) {
        if (auto e = day.find("Estimated"); e != day.end() && e->is_boolean() && e->get<bool>()) out.estimated = true;
        const auto groups = day.find("Groups");
        if (groups == day.end() || !groups->is_array()) continue;
        for (const auto& g : *groups) {
          const auto keys = g.find("Keys");
          if (keys == g.end() || !keys->is_array() || keys->empty() || !(*keys)[0].is_string())
            return fail("GetCostAndUsage answered a group without its usage type");
          HX_ASSIGN(double dollars, d::amount_of(g));
          out.dollars_by_usage_type[(*keys)[0].get<std::string>()] += dollars;
        }
      }
    const auto next = page.find("NextPageToken");
    if (next == page.end() || !next->is_string() || next->get_ref<const std::string&>().empty()) break;
    token = next->get<std::string>();
  }
  return out;
}

uint64_t bill_micros(double dollars) {
  const double m = std::round(dollars * 1e6);
  if (!(m > 0)) return 0;
  if (m >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(m);
}

Result<Bill> ec2_bill(const Ec2Api& api, const std::string& install_id, const std::string& backend, uint64_t start,
                      uint64_t end) {
  Bill bill;
  bill.source = fmt::format("Cost Explorer, UnblendedCost tagged {}={} and {}={}", "halvorix:install", install_id,
                            "halvorix:backend", backend);
  if (!api.key) return fail("no key is set to read the bill with");
  auto got = get_cost_and_usage(api, iso_day(start), iso_day(end),
                                {{"halvorix:install", install_id}, {"halvorix:backend", backend}});
  if (!got) {
    if (const Ec2Refused* r = ec2_refusal(got.error());
        r && (r->code == "AccessDenied" || r->code == "UnauthorizedOperation" || r->code == "AccessDeniedException" ||
              is_credential_error(r->code)))
      return fail("its key may not read the bill (ce:GetCostAndUsage: {})", r->code);
    return fail("the bill could not be read: {}", got.error().to_string());
  }
  for (const auto& [type, dollars] : got->dollars_by_usage_type) {
    const uint64_t micros = bill_micros(dollars);
    bill.lines.emplace_back(type, micros);
    bill.cost_micros += micros;
  }
  bill.estimated = got->estimated;
  return bill;
}

}  // namespace halvorix::exec
