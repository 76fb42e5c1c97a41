#pragma once
// Small record forms that the forge clients and the API budget share: the web
// address of a forge from its stored descriptor, the reference of an item of a
// Gitea issue list, the order in which Gitea branch-protection rules compete
// for a branch, the orderings of the budget's lists, and the row of the
// budget report's "growing" list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::forge {

// The public GitHub API's base address, used when a "github" descriptor names
// none.
inline constexpr std::string_view public_github_api_root = "https://api.github.com";

// The web address that belongs to a GitHub API base (the public API when none
// or empty): trailing "/" removed, then a trailing "/api/v3" once; a host part
// that begins with "api." (any letter case) loses those four characters.
std::string web_root_of_github_api(std::optional<std::string_view> api_root);

// The web address of the forge a descriptor {"kind": "github"|"gitea", ...}
// names: a Gitea "root" without its trailing slashes, or the GitHub web root
// of "api". None for an unknown kind or a Gitea descriptor without a text root.
std::optional<std::string> forge_web_root(const nlohmann::json& descriptor);

// The (repo, number) reference of one Gitea issue-list item: the repo from
// "repository"."full_name" when that is text, else the queried repo; none
// unless "number" is a non-negative integer.
std::optional<std::pair<std::string, uint64_t>> issue_ref_from_json(const nlohmann::json& item,
                                                                   std::string_view queried_repo);

// The priority a Gitea branch-protection rule competes with: its "priority"
// as a signed 64-bit integer; 0 when missing, not an integer, or too large.
int64_t protection_rule_priority(const nlohmann::json& rule);
// Stable sort by priority, ascending: of equal priorities the rule listed
// first stays first.
void protection_rule_order(std::vector<nlohmann::json>& rules);

// One row of the budget report's "growing" list: an endpoint called more this
// hour than its usual rate for the items it served.
struct EndpointGrowth {
  std::string endpoint;
  std::string hour;
  uint64_t calls = 0;
  uint64_t served = 0;
  double usual = 0;
  double expected = 0;
  uint64_t samples = 0;

  friend bool operator==(const EndpointGrowth&, const EndpointGrowth&) = default;
};

// The row as a JSON object; a float that is not finite becomes null.
nlohmann::json growth_to_json(const EndpointGrowth& row);

// Busiest first: count descending, equal counts by name ascending (bytes).
bool busiest_first_less(std::string_view a_name, uint64_t a_count, std::string_view b_name, uint64_t b_count);
void busiest_first_order(std::vector<std::pair<std::string, uint64_t>>& rows);

// Ascending by the IEEE 754 totalOrder predicate: -NaN < -inf < negatives <
// -0.0 < +0.0 < positives < +inf < +NaN.
bool sample_less(double a, double b);
void sample_order(std::vector<double>& samples);

}  // namespace halvorix::forge
