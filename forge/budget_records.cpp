/*
 * Turns stored JSON and API addresses into the small values that forge code works with, and orders
 * lists. Web roots are derived from a descriptor by its kind, with GitHub addresses reduced by
 * text alone and no network request. The JSON readers test a value's type before reading it, so
 * malformed input gives an empty result or a default. The name-and-count and sample sorts go
 * through comparators that can be called on their own, so other lists can be given the same order.
 */
#include "forge/budget_records.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace halvorix::forge {

namespace detail_budget_records {

bool starts_with_api_dot(std::string_view text) {
  if (text.size() < 4) return false;
  // The casts matter because `tolower` is undefined for negative `char` values, which bytes
  // outside ASCII can have.
  return std::tolower(static_cast<unsigned char>(text[0])) == 'a' &&
         std::tolower(static_cast<unsigned char>(text[1])) == 'p' &&
         std::tolower(static_cast<unsigned char>(text[2])) == 'i' && text[3] == '.';
}

// The totalOrder key: negative numbers have every bit flipped, the others
// only the sign bit, so that plain unsigned order is the total order.
uint64_t total_order_key(double d) {
  const auto u = std::bit_cast<uint64_t>(d);
  // -0.0 becomes 0x7FFFFFFFFFFFFFFF and +0.0 becomes 0x8000000000000000, so the two are neighbours
  // in that order.
  return (u >> 63) != 0 ? ~u : (u | (uint64_t{1} << 63));
}

}  // namespace detail_budget_records

std::string web_root_of_github_api(std::optional<std::string_view> api_root) {
  using namespace detail_budget_records;
  std::string_view text = api_root && !api_root->empty() ? *api_root : public_github_api_root;
  // `text` views `trimmed` from the next line on, so `trimmed` has to live until the result is
  // copied out.
  const std::string trimmed = base::without_trailing_slashes(text);
  text = trimmed;
  if (text.ends_with("/api/v3")) text.remove_suffix(7);
  const size_t scheme = text.find("://");
  if (scheme != std::string_view::npos) {
    const std::string_view rest = text.substr(scheme + 3);
    if (starts_with_api_dot(rest)) return std::string(text.substr(0, scheme)) + "://" + std::string(rest.substr(4));
  }
  // Also reached when there is no "://", in which case an "api." prefix stays.
  return std::string(text);
}

std::optional<std::string> forge_web_root(const nlohmann::json& descriptor) {
  if (!descriptor.is_object()) return std::nullopt;
  auto kind = descriptor.find("kind");
  if (kind == descriptor.end() || !kind->is_string()) return std::nullopt;
  const auto& k = kind->get_ref<const std::string&>();
  if (k == "gitea") {
    auto root = descriptor.find("root");
    if (root == descriptor.end() || !root->is_string()) return std::nullopt;
    return base::without_trailing_slashes(root->get_ref<const std::string&>());
  }
  if (k == "github") {
    auto api = descriptor.find("api");
    if (api != descriptor.end() && api->is_string() && !api->get_ref<const std::string&>().empty())
      return web_root_of_github_api(api->get_ref<const std::string&>());
    return web_root_of_github_api(std::nullopt);
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, uint64_t>> issue_ref_from_json(const nlohmann::json& item,
                                                                   std::string_view queried_repo) {
  if (!item.is_object()) return std::nullopt;
  std::string repo(queried_repo);
  if (auto r = item.find("repository"); r != item.end() && r->is_object()) {
    if (auto n = r->find("full_name"); n != r->end() && n->is_string()) repo = n->get<std::string>();
  }
  auto number = item.find("number");
  if (number == item.end() || !number->is_number_integer()) return std::nullopt;
  // Unsigned values are taken first, since reading one above the signed maximum as `int64_t` would
  // make it look negative and lose the reference.
  if (number->is_number_unsigned()) return std::pair{std::move(repo), number->get<uint64_t>()};
  const int64_t n = number->get<int64_t>();
  if (n < 0) return std::nullopt;
  return std::pair{std::move(repo), static_cast<uint64_t>(n)};
}

int64_t protection_rule_priority(const nlohmann::json& rule) {
  if (!rule.is_object()) return 0;
  auto p = rule.find("priority");
  if (p == rule.end() || !p->is_number_integer()) return 0;
  if (p->is_number_unsigned()) {
    const uint64_t u = p->get<uint64_t>();
    // A plain cast of such a value would turn negative and move the rule towards the front of the
    // order.
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
  }
  return p->get<int64_t>();
}

void protection_rule_order(std::vector<nlohmann::json>& rules) {
  std::vector<std::pair<int64_t, size_t>> keys;
  keys.reserve(rules.size());
  for (size_t i = 0; i < rules.size(); ++i) keys.emplace_back(protection_rule_priority(rules[i]), i);
  // Only the small keys are sorted, and the index then says which rule to move: priorities 2, 0, 2
  // give the indexes 1, 0, 2.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<nlohmann::json> out;
  out.reserve(rules.size());
  for (const auto& [_, i] : keys) out.push_back(std::move(rules[i]));
  rules = std::move(out);
}

nlohmann::json growth_to_json(const EndpointGrowth& row) {
  // JSON has no notation for NaN or infinity.
  auto number = [](double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); };
  nlohmann::json o = nlohmann::json::object();
  o["endpoint"] = row.endpoint;
  o["hour"] = row.hour;
  o["calls"] = row.calls;
  o["served"] = row.served;
  o["usual"] = number(row.usual);
  o["expected"] = number(row.expected);
  o["samples"] = row.samples;
  return o;
}

bool busiest_first_less(std::string_view a_name, uint64_t a_count, std::string_view b_name, uint64_t b_count) {
  if (a_count != b_count) return a_count > b_count;
  return a_name < b_name;
}

void busiest_first_order(std::vector<std::pair<std::string, uint64_t>>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return busiest_first_less(a.first, a.second, b.first, b.second);
  });
}

bool sample_less(double a, double b) {
  return detail_budget_records::total_order_key(a) < detail_budget_records::total_order_key(b);
}

// With plain `<` a NaN would compare as equal to every number, which breaks the consistent order a
// sort requires.
void sample_order(std::vector<double>& samples) { std::stable_sort(samples.begin(), samples.end(), sample_less); }

}  // namespace halvorix::forge
