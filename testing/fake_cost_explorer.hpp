#pragma once
// Answers of a fake Cost Explorer for FakeEc2's script: the JSON page of a
// GetCostAndUsage call grouped by usage type, and how a request's filter
// and period read back.
//
//   ec2.answer(200, cost_and_usage_page({{"2026-12-14", {{"BoxUsage:c7g.large", "1.25"}}, false}}, "next"));

#include <string>
#include <utility>
#include <vector>

namespace halvorix::testing {

struct CostDay {
  std::string start;                                        // "YYYY-MM-DD"
  std::vector<std::pair<std::string, std::string>> groups;  // usage type, amount in dollars as AWS writes it
  bool estimated = false;
};

// A page of ResultsByTime, one entry a day; a NextPageToken when `next` is
// not empty.
std::string cost_and_usage_page(const std::vector<CostDay>& days, const std::string& next = "");

// The tag filters of a GetCostAndUsage request body, as (key, value) in
// order, and its period; empty when the body does not hold them.
std::vector<std::pair<std::string, std::string>> cost_request_tags(const std::string& body);
std::pair<std::string, std::string> cost_request_period(const std::string& body);

}  // namespace halvorix::testing
