#pragma once
// The EC2 Query API actions on instances: run one, describe them (by IDs
// or tags, live states only), tag them, and stop, start or terminate one.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "exec/adapters/ec2_api.hpp"
#include "exec/adapters/ec2_xml.hpp"

namespace halvorix::exec {

// One instance as DescribeInstances or RunInstances tells it.
struct DescribedInstance {
  std::string id;
  std::string instance_type;
  std::string zone;
  std::string subnet;
  std::string state;
  std::optional<std::string> private_ip;
  std::optional<std::string> public_ip;
  std::vector<std::pair<std::string, std::string>> tags;
  bool spot = false;
  std::optional<std::string> tag(std::string_view key) const;
};

DescribedInstance instance_from_xml(const XmlElement& item);

struct LaunchRequest {
  bool root_volume = false;
  uint64_t root_volume_gb = 0;
  std::optional<double> max_price;
  std::string instance_type;
  std::string subnet_id;
  std::vector<std::string> security_group_ids;
  std::string root_device;
  std::vector<std::pair<std::string, std::string>> tags;
  std::string client_token;
  std::optional<std::string> image_id;
  std::optional<std::string> launch_template;
  std::optional<std::string> key_name;
  std::optional<std::string> instance_profile;
  std::optional<std::string> user_data;
  bool spot = false;
};

// The form fields of a RunInstances call for one instance.
QueryParams launch_params(const LaunchRequest& r);
Result<DescribedInstance> run_instances(const Ec2Api& api, const LaunchRequest& r);

// Instances in the states pending, running, stopping and stopped, with
// every tag (key, value) given, and among `ids` when some are given.
Result<std::vector<DescribedInstance>> describe_instances(const Ec2Api& api,
                                                          const std::vector<std::pair<std::string, std::string>>& tags,
                                                          const std::vector<std::string>& ids = {});
Status create_tags(const Ec2Api& api, const std::string& id, const std::vector<std::pair<std::string, std::string>>& tags);
// "StopInstances", "StartInstances" or "TerminateInstances" for one ID.
Status instance_action(const Ec2Api& api, std::string_view action, const std::string& id);

// The network pieces a launch makes sure of in a region.
struct DescribedSubnet {
  std::string id, vpc, zone;
};
Result<std::vector<DescribedSubnet>> describe_subnets_by_id(const Ec2Api& api, const std::vector<std::string>& ids);
// The subnets tagged with the install, else the region's default subnets.
Result<std::vector<DescribedSubnet>> describe_install_subnets(const Ec2Api& api, const std::string& install);
struct KeptGroup {
  std::string id;
  std::vector<std::string> ssh_from;  // the blocks admitted to TCP port 22
};
Result<std::optional<KeptGroup>> describe_kept_group(const Ec2Api& api, const std::string& vpc, const std::string& install);
Result<std::string> create_security_group(const Ec2Api& api, const std::string& vpc, const std::string& name,
                                          const std::vector<std::pair<std::string, std::string>>& tags);
// "AuthorizeSecurityGroupIngress" or "RevokeSecurityGroupIngress" of TCP 22 from one block.
Status ssh_ingress(const Ec2Api& api, std::string_view action, const std::string& group, const std::string& block);
Result<bool> describe_key_pair(const Ec2Api& api, const std::string& name);
Status import_key_pair(const Ec2Api& api, const std::string& name, const std::string& public_key,
                       const std::vector<std::pair<std::string, std::string>>& tags);

}  // namespace halvorix::exec
