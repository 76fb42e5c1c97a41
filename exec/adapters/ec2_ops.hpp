#pragma once
// The EC2 operations the backend runs over the services client: launching,
// describing, tagging, starting, stopping and terminating instances; the
// subnets, security group and key pair the machines need; regions and
// instance-type shapes; and the readers of prices (Pricing, spot history),
// costs (Cost Explorer) and quotas (Service Quotas). Each builds its ordered
// parameters or JSON body, sends it through `ec2_query`, `ec2_query_pages` or
// `aws_json_call` and reads the answer; errors pass through unchanged unless
// a named EC2 code counts as an answer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "exec/adapters/ec2_api.hpp"

namespace halvorix::exec {

// The access key ID and secret of a backend's client: the "no key" error
// (carrying `NoKey`) naming the backend when it has none, reported before
// anything is sent.
Result<std::pair<std::string, std::string>> ec2_credentials(const Ec2Api& api, std::string_view backend);

using TagPairs = std::vector<std::pair<std::string, std::string>>;

struct LaunchSpec {
  std::string instance_type;
  std::string subnet;
  std::vector<std::string> security_groups;
  std::string root_device;
  std::optional<uint64_t> volume_gib;
  TagPairs tags;
  std::string client_token;
  std::optional<std::string> image;
  std::optional<std::string> launch_template;
  std::optional<std::string> key_name;
  std::optional<std::string> instance_profile;
  std::optional<std::string> user_data;
  bool spot = false;
  std::optional<double> max_price;
};

struct Ec2Instance {
  std::string id;
  std::string instance_type;
  std::string zone;
  std::string subnet;
  std::string state;
  std::string state_reason;
  std::optional<std::string> private_ip;
  std::optional<std::string> public_ip;
  std::map<std::string, std::string> tags;
  bool spot = false;
  friend bool operator==(const Ec2Instance&, const Ec2Instance&) = default;
};

struct Subnet {
  std::string id;
  std::string zone;
  std::string vpc;
  friend bool operator==(const Subnet&, const Subnet&) = default;
};

struct SecurityGroup {
  std::string id;
  std::vector<std::string> ssh_cidrs;  // the blocks its port-22 rules admit
};

struct CostByUsage {
  std::map<std::string, double> by_usage_type;
  bool estimated = false;
};

// Filter.N.Name and its values; TagSpecification.N with its tags.
void push_filter(QueryParams& params, unsigned n, std::string_view name, const std::vector<std::string>& values);
void push_tag_spec(QueryParams& params, unsigned n, std::string_view resource_type, const TagPairs& tags);

// One instance `item` of an answer.
Ec2Instance instance_from_xml(const XmlElement& item);
// The shortest plain decimal text that reads back as `v` (no exponent).
std::string plain_decimal(double v);

// The parameters of a launch, in the order they are sent.
QueryParams launch_params(const LaunchSpec& spec);
Result<Ec2Instance> run_instance(const Ec2Api& api, const LaunchSpec& spec);
Status create_tags(const Ec2Api& api, std::string_view resource_id, const TagPairs& tags);
// "start-instances", "stop-instances" or "terminate-instances"; no ids sends nothing.
Status instances_act(const Ec2Api& api, std::string_view act, const std::vector<std::string>& ids);
// By ids (no filters), else by tags (live states only).
Result<std::vector<Ec2Instance>> describe_instances(const Ec2Api& api, const TagPairs& tags,
                                                    const std::vector<std::string>& ids);
// Sorted by zone, then id.
Result<std::vector<Subnet>> describe_subnets(const Ec2Api& api, const QueryParams& params);
Result<std::vector<Subnet>> subnets_by_id(const Ec2Api& api, const std::vector<std::string>& ids);
Result<std::vector<Subnet>> tagged_or_default_subnets(const Ec2Api& api, std::string_view key, std::string_view value);
Result<std::optional<SecurityGroup>> find_security_group(const Ec2Api& api, std::string_view vpc, std::string_view key,
                                                         std::string_view value);
Result<std::string> create_security_group(const Ec2Api& api, std::string_view name, std::string_view vpc,
                                          const TagPairs& tags);
Status ssh_ingress(const Ec2Api& api, std::string_view group, std::string_view cidr, bool authorize);
Status import_key_pair(const Ec2Api& api, std::string_view name, std::string_view public_key,
                             const TagPairs& tags);
Result<bool> key_pair_exists(const Ec2Api& api, std::string_view name);
Result<std::vector<std::string>> describe_regions(const Ec2Api& api);
Result<std::map<std::string, InstanceTypeInfo>> describe_instance_types(const Ec2Api& api, const QueryParams& params);
Result<std::map<std::string, InstanceTypeInfo>> instance_types_of_family(const Ec2Api& api, std::string_view family);
// Whether EC2 itself stopped or is ending the instance.
bool taken_back_by_provider(const Ec2Instance& i);

nlohmann::json term_match(std::string_view field, std::string_view value);
Result<nlohmann::json> get_products(const Ec2Api& api, const nlohmann::json& body);
Result<double> on_demand_price(const Ec2Api& api, std::string_view instance_type);
Result<double> public_ipv4_price(const Ec2Api& api);
Result<double> storage_price(const Ec2Api& api, std::string_view volume);
// "{type}@{zone}" → dollars an hour, the first price met for each key.
Result<std::map<std::string, double>> spot_prices(const Ec2Api& api, const std::vector<std::string>& types,
                                                  uint64_t start);
Result<CostByUsage> cost_by_usage_type(const Ec2Api& api, const std::vector<nlohmann::json>& filters, uint64_t start,
                                       uint64_t end);
Result<double> service_quota(const Ec2Api& api, std::string_view code);

// The same operations under the names the backend's parts call them by.
inline Ec2Api region_client(const Ec2Api& api, std::string_view region) { return api_for_region(api, region); }
inline Result<std::vector<Ec2Instance>> describe_instance(const Ec2Api& api, const std::vector<std::string>& ids,
                                                          const TagPairs& tags) {
  return describe_instances(api, tags, ids);
}
inline Result<Ec2Instance> run_instances(const Ec2Api& api, const LaunchSpec& spec) { return run_instance(api, spec); }
inline Status ec2_instance_action(const Ec2Api& api, std::string_view act, const std::vector<std::string>& ids) {
  return instances_act(api, act, ids);
}
inline Result<std::vector<Subnet>> describe_subnets_by_id(const Ec2Api& api, const std::vector<std::string>& ids) {
  return subnets_by_id(api, ids);
}
inline Result<std::vector<Subnet>> describe_install_subnets(const Ec2Api& api, std::string_view key,
                                                            std::string_view value) {
  return tagged_or_default_subnets(api, key, value);
}
inline Result<std::optional<SecurityGroup>> describe_kept_group(const Ec2Api& api, std::string_view vpc,
                                                                std::string_view key, std::string_view value) {
  return find_security_group(api, vpc, key, value);
}
inline Status authorize_ssh(const Ec2Api& api, std::string_view group, std::string_view cidr) {
  return ssh_ingress(api, group, cidr, true);
}
inline Status revoke_ssh(const Ec2Api& api, std::string_view group, std::string_view cidr) {
  return ssh_ingress(api, group, cidr, false);
}
inline Result<bool> describe_key_pair(const Ec2Api& api, std::string_view name) { return key_pair_exists(api, name); }
inline Result<std::map<std::string, InstanceTypeInfo>> describe_family_types(const Ec2Api& api,
                                                                             std::string_view family) {
  return instance_types_of_family(api, family);
}
inline Result<std::map<std::string, InstanceTypeInfo>> describe_instance_type(const Ec2Api& api,
                                                                              std::string_view instance_type) {
  return describe_instance_types(api, {{"InstanceType.1", std::string(instance_type)}});
}
inline Result<std::map<std::string, double>> describe_spot_price_history(const Ec2Api& api,
                                                                         const std::vector<std::string>& types,
                                                                         uint64_t start) {
  return spot_prices(api, types, start);
}
inline bool spot_taken_back(const Ec2Instance& i) { return taken_back_by_provider(i); }
inline Result<double> read_on_demand_price(const Ec2Api& api, std::string_view type) {
  return on_demand_price(api, type);
}
inline Result<double> read_storage_price(const Ec2Api& api, std::string_view volume) {
  return storage_price(api, volume);
}
inline Result<double> read_address_price(const Ec2Api& api) { return public_ipv4_price(api); }
inline Result<double> read_service_quota(const Ec2Api& api, std::string_view code) { return service_quota(api, code); }
// Cost Explorer over the machines carrying every (key, value) tag: the one
// reader of GetCostAndUsage, for the bill and for the fleet alike. A group
// without a usage type counts under the empty one and an amount that is
// not a number adds 0; an error of any page is the answer.
Result<CostByUsage> get_cost_and_usage(const Ec2Api& api, uint64_t start, uint64_t end, const TagPairs& tags);

}  // namespace halvorix::exec
