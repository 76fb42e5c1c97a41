/*
 * Builds the EC2 Query API calls for instances, subnets, security groups and key pairs, and turns
 * their XML answers into plain structs. A call starts as a flat list of numbered form fields, goes
 * through ec2_query or ec2_query_pages, and comes back as an XmlElement tree that small helpers
 * walk. Nothing is kept between calls, so the order in which a launch needs its network pieces,
 * key pair and instance is left to the caller. Failures come back as Result or Status values. Text
 * missing from an answer mostly becomes an empty string, and the calls that cannot do without an
 * ID check for it themselves.
 */
#include "exec/adapters/ec2_instances.hpp"

#include <fmt/core.h>

namespace halvorix::exec {

namespace detail_ec2_instances {

// Encodes three bytes at a time into four digits, then pads the one or two bytes left over. For
// example "Man" gives "TWFu", "Ma" gives "TWE=", "M" gives "TQ==" and empty input gives an empty
// string.
std::string base64(std::string_view in) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Adding to i rather than subtracting from the size matters: size() - 2 would wrap around for
  // inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts stop a byte of 0x80 or more from being sign-extended where char is signed,
    // which would spoil the bits of its neighbours.
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kDigits[(v >> s) & 63];
  }
  // One byte fills 8 of the 12 bits that two digits carry. "M" is 77, so v is 0x4D0000 and the
  // digits are numbers 19 and 16, T and Q.
  if (i + 1 == in.size()) {
    const uint32_t v = uint8_t(in[i]) << 16;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// An element that is there but empty counts as absent, so callers see one case for both.
std::optional<std::string> text_at(const XmlElement& e, std::string_view path) {
  const XmlElement* found = xml_find_path(e, path);
  if (!found || found->text.empty()) return std::nullopt;
  return found->text;
}

// Every `item` under each `instancesSet` found below `e`.
void collect_instances(const XmlElement& e, std::vector<DescribedInstance>& out) {
  for (const XmlElement& child : e.children) {
    if (child.name == "instancesSet") {
      for (const XmlElement* item : xml_items(child.children)) out.push_back(instance_from_xml(*item));
    } else {
      // The set sits at different depths: directly under the RunInstances answer, but inside each
      // reservation of a DescribeInstances answer. Searching downwards lets both share this code.
      collect_instances(child, out);
    }
  }
}

}  // namespace detail_ec2_instances

namespace inst_detail = detail_ec2_instances;

// Linear search that returns a copy of the first match; a tag that is present with an empty value
// still comes back as a value, not as nullopt.
std::optional<std::string> DescribedInstance::tag(std::string_view key) const {
  for (const auto& [k, v] : tags)
    if (k == key) return v;
  return std::nullopt;
}

// A missing field becomes an empty string, except the two addresses, which stay nullopt because an
// instance may not have them yet or at all.
DescribedInstance instance_from_xml(const XmlElement& item) {
  DescribedInstance d;
  d.id = inst_detail::text_at(item, "instanceId").value_or("");
  d.instance_type = inst_detail::text_at(item, "instanceType").value_or("");
  d.zone = inst_detail::text_at(item, "placement/availabilityZone").value_or("");
  d.subnet = inst_detail::text_at(item, "subnetId").value_or("");
  d.state = inst_detail::text_at(item, "instanceState/name").value_or("");
  d.private_ip = inst_detail::text_at(item, "privateIpAddress");
  d.public_ip = inst_detail::text_at(item, "ipAddress");
  // EC2 leaves instanceLifecycle out for on-demand instances; an empty optional compares unequal
  // to "spot", so those come out false.
  d.spot = inst_detail::text_at(item, "instanceLifecycle") == "spot";
  if (const XmlElement* set = xml_find_path(item, "tagSet"))
    for (const XmlElement* t : xml_items(set->children))
      d.tags.emplace_back(inst_detail::text_at(*t, "key").value_or(""), inst_detail::text_at(*t, "value").value_or(""));
  return d;
}

// Lays out one instance's launch as form fields. Optional settings are left out rather than sent
// empty, and list fields are numbered from 1 as the Query API expects. The client token makes a
// repeat of the same request return the first launch instead of starting a second machine.
QueryParams launch_params(const LaunchRequest& r) {
  QueryParams p{{"MinCount", "1"}, {"MaxCount", "1"}, {"InstanceType", r.instance_type}, {"SubnetId", r.subnet_id},
                {"ClientToken", r.client_token}};
  if (r.image_id) p.emplace_back("ImageId", *r.image_id);
  if (r.launch_template) {
    // The API has separate fields for a template's ID and its name, and the "lt-" prefix decides
    // which is used. A template whose name itself begins with "lt-" is therefore looked up as an
    // ID.
    p.emplace_back(r.launch_template->starts_with("lt-") ? "LaunchTemplate.LaunchTemplateId"
                                                          : "LaunchTemplate.LaunchTemplateName",
                   *r.launch_template);
  }
  for (size_t i = 0; i < r.security_group_ids.size(); ++i)
    p.emplace_back(fmt::format("SecurityGroupId.{}", i + 1), r.security_group_ids[i]);
  if (r.root_volume) {
    p.emplace_back("BlockDeviceMapping.1.DeviceName", r.root_device);
    p.emplace_back("BlockDeviceMapping.1.Ebs.VolumeSize", std::to_string(r.root_volume_gb));
    // Ties the root volume to the instance, so that terminating the machine does not leave a disk
    // behind that goes on costing money.
    p.emplace_back("BlockDeviceMapping.1.Ebs.DeleteOnTermination", "true");
  }
  if (r.key_name) p.emplace_back("KeyName", *r.key_name);
  if (r.instance_profile) p.emplace_back("IamInstanceProfile.Name", *r.instance_profile);
  // RunInstances takes user data in base64; the caller passes the plain script.
  if (r.user_data) p.emplace_back("UserData", inst_detail::base64(*r.user_data));
  // A shutdown issued inside the machine ends it instead of leaving it stopped with its disk still
  // billed. A StopInstances call from outside still only stops it.
  p.emplace_back("InstanceInitiatedShutdownBehavior", "terminate");
  // Metadata requests must carry a session token, and the hop limit of 1 below keeps the token's
  // reply from travelling past the instance itself.
  p.emplace_back("MetadataOptions.HttpTokens", "required");
  p.emplace_back("MetadataOptions.HttpPutResponseHopLimit", "1");
  if (r.spot) {
    p.emplace_back("InstanceMarketOptions.MarketType", "spot");
    // The plain {} format writes the shortest text that reads back as the same number, so 0.05 is
    // sent as "0.05". Without this field EC2 caps the spot price at the on-demand price.
    if (r.max_price) p.emplace_back("InstanceMarketOptions.SpotOptions.MaxPrice", fmt::format("{}", *r.max_price));
  }
  // Tagging within the launch call means the instance does not exist untagged for a while, when a
  // search by tag would miss it.
  if (!r.tags.empty()) {
    p.emplace_back("TagSpecification.1.ResourceType", "instance");
    for (size_t i = 0; i < r.tags.size(); ++i) {
      p.emplace_back(fmt::format("TagSpecification.1.Tag.{}.Key", i + 1), r.tags[i].first);
      p.emplace_back(fmt::format("TagSpecification.1.Tag.{}.Value", i + 1), r.tags[i].second);
    }
  }
  return p;
}

Result<DescribedInstance> run_instances(const Ec2Api& api, const LaunchRequest& r) {
  HX_ASSIGN(XmlElement answer, ec2_query(api, "RunInstances", launch_params(r)));
  std::vector<DescribedInstance> found;
  inst_detail::collect_instances(answer, found);
  // The request asks for exactly one instance, so the first one found is the answer. An empty ID
  // is refused because later calls could not name the machine.
  if (found.empty() || found.front().id.empty())
    return fail("RunInstances in {}: an answer without an instance", api.region);
  return found.front();
}

// Instances must match all the filters, while the values inside one filter are alternatives. With
// no tags and no IDs this lists the region's live instances.
Result<std::vector<DescribedInstance>> describe_instances(const Ec2Api& api,
                                                          const std::vector<std::pair<std::string, std::string>>& tags,
                                                          const std::vector<std::string>& ids) {
  QueryParams p;
  for (size_t i = 0; i < ids.size(); ++i) p.emplace_back(fmt::format("InstanceId.{}", i + 1), ids[i]);
  // n carries on past the tag filters so that the state filter takes the next free number: two
  // tags use Filter.1 and Filter.2, and the states go into Filter.3.
  size_t n = 1;
  for (const auto& [k, v] : tags) {
    p.emplace_back(fmt::format("Filter.{}.Name", n), "tag:" + k);
    p.emplace_back(fmt::format("Filter.{}.Value.1", n), v);
    ++n;
  }
  p.emplace_back(fmt::format("Filter.{}.Name", n), "instance-state-name");
  // shutting-down and terminated are left out, so an instance that is ending is not reported. The
  // loop below has the count 4 written out and must change together with this list.
  const char* states[] = {"pending", "running", "stopping", "stopped"};
  for (size_t i = 0; i < 4; ++i) p.emplace_back(fmt::format("Filter.{}.Value.{}", n, i + 1), states[i]);
  HX_ASSIGN(auto pages, ec2_query_pages(api, "DescribeInstances", p));
  std::vector<DescribedInstance> out;
  for (const XmlElement& page : pages) inst_detail::collect_instances(page, out);
  return out;
}

// A key the resource already carries has its value overwritten by EC2.
Status create_tags(const Ec2Api& api, const std::string& id, const std::vector<std::pair<std::string, std::string>>& tags) {
  QueryParams p{{"ResourceId.1", id}};
  for (size_t i = 0; i < tags.size(); ++i) {
    p.emplace_back(fmt::format("Tag.{}.Key", i + 1), tags[i].first);
    p.emplace_back(fmt::format("Tag.{}.Value", i + 1), tags[i].second);
  }
  HX_ASSIGN(XmlElement answer, ec2_query(api, "CreateTags", p));
  (void)answer;
  return ok();
}

Status instance_action(const Ec2Api& api, std::string_view action, const std::string& id) {
  HX_ASSIGN(XmlElement answer, ec2_query(api, action, {{"InstanceId.1", id}}));
  (void)answer;
  return ok();
}

namespace detail_ec2_instances {

// An answer without a subnetSet gives an empty list, not an error.
std::vector<DescribedSubnet> subnets_of(const XmlElement& answer) {
  std::vector<DescribedSubnet> out;
  if (const XmlElement* set = xml_find_path(answer, "subnetSet"))
    for (const XmlElement* item : xml_items(set->children))
      out.push_back({text_at(*item, "subnetId").value_or(""), text_at(*item, "vpcId").value_or(""),
                     text_at(*item, "availabilityZone").value_or("")});
  return out;
}

// The index in TagSpecification.1 is fixed, so this may be used once per request and covers a
// single resource type.
void add_tags(QueryParams& p, std::string_view resource, const std::vector<std::pair<std::string, std::string>>& tags) {
  p.emplace_back("TagSpecification.1.ResourceType", std::string(resource));
  for (size_t i = 0; i < tags.size(); ++i) {
    p.emplace_back(fmt::format("TagSpecification.1.Tag.{}.Key", i + 1), tags[i].first);
    p.emplace_back(fmt::format("TagSpecification.1.Tag.{}.Value", i + 1), tags[i].second);
  }
}

}  // namespace detail_ec2_instances

// The IDs go out in one call. An empty list would put no restriction on the request, and EC2 would
// then answer with the region's subnets in general.
Result<std::vector<DescribedSubnet>> describe_subnets_by_id(const Ec2Api& api, const std::vector<std::string>& ids) {
  QueryParams p;
  for (size_t i = 0; i < ids.size(); ++i) p.emplace_back(fmt::format("SubnetId.{}", i + 1), ids[i]);
  HX_ASSIGN(XmlElement answer, ec2_query(api, "DescribeSubnets", p));
  return inst_detail::subnets_of(answer);
}

Result<std::vector<DescribedSubnet>> describe_install_subnets(const Ec2Api& api, const std::string& install) {
  HX_ASSIGN(XmlElement tagged,
            ec2_query(api, "DescribeSubnets", {{"Filter.1.Name", "tag:halvorix:install"}, {"Filter.1.Value.1", install}}));
  auto found = inst_detail::subnets_of(tagged);
  // The default subnets are a fallback for the whole region: a single tagged subnet is enough for
  // them to be ignored.
  if (!found.empty()) return found;
  HX_ASSIGN(XmlElement defaults,
            ec2_query(api, "DescribeSubnets", {{"Filter.1.Name", "default-for-az"}, {"Filter.1.Value.1", "true"}}));
  return inst_detail::subnets_of(defaults);
}

// Returns the first group of the VPC that carries the install's tag, with the address blocks its
// port 22 rules admit, or nullopt when there is none.
Result<std::optional<KeptGroup>> describe_kept_group(const Ec2Api& api, const std::string& vpc, const std::string& install) {
  HX_ASSIGN(XmlElement answer, ec2_query(api, "DescribeSecurityGroups",
                                         {{"Filter.1.Name", "vpc-id"},
                                          {"Filter.1.Value.1", vpc},
                                          {"Filter.2.Name", "tag:halvorix:install"},
                                          {"Filter.2.Value.1", install}}));
  const XmlElement* set = xml_find_path(answer, "securityGroupInfo");
  if (!set) return std::optional<KeptGroup>();
  for (const XmlElement* item : xml_items(set->children)) {
    KeptGroup g;
    g.id = inst_detail::text_at(*item, "groupId").value_or("");
    if (const XmlElement* perms = xml_find_path(*item, "ipPermissions"))
      for (const XmlElement* perm : xml_items(perms->children)) {
        // A rule without a fromPort, such as one for all traffic, compares unequal to "22" and is
        // skipped as well.
        if (inst_detail::text_at(*perm, "fromPort") != "22") continue;
        if (const XmlElement* v4 = xml_find_path(*perm, "ipRanges")) {
          auto items = xml_items(v4->children);
          for (auto& c : cidr_ranges(items)) g.ssh_from.push_back(c);
        }
        if (const XmlElement* v6 = xml_find_path(*perm, "ipv6Ranges")) {
          auto items = xml_items(v6->children);
          for (auto& c : xml_path_texts(items, "cidrIpv6")) g.ssh_from.push_back(c);
        }
      }
    return std::optional(g);
  }
  return std::optional<KeptGroup>();
}

Result<std::string> create_security_group(const Ec2Api& api, const std::string& vpc, const std::string& name,
                                          const std::vector<std::pair<std::string, std::string>>& tags) {
  QueryParams p{{"GroupName", name}, {"GroupDescription", "Halvorix machines"}, {"VpcId", vpc}};
  inst_detail::add_tags(p, "security-group", tags);
  HX_ASSIGN(XmlElement answer, ec2_query(api, "CreateSecurityGroup", p));
  auto id = inst_detail::text_at(answer, "groupId");
  // Without the ID neither ingress rules nor a launch could refer to the new group.
  if (!id) return fail("CreateSecurityGroup in {}: an answer without a group", api.region);
  return *id;
}

Status ssh_ingress(const Ec2Api& api, std::string_view action, const std::string& group, const std::string& block) {
  // A colon occurs in IPv6 text but not in IPv4, and the API takes the two families in different
  // fields.
  const bool v6 = block.find(':') != std::string::npos;
  HX_ASSIGN(XmlElement answer, ec2_query(api, action,
                                         {{"GroupId", group},
                                          {"IpPermissions.1.IpProtocol", "tcp"},
                                          {"IpPermissions.1.FromPort", "22"},
                                          {"IpPermissions.1.ToPort", "22"},
                                          {v6 ? "IpPermissions.1.Ipv6Ranges.1.CidrIpv6" : "IpPermissions.1.IpRanges.1.CidrIp",
                                           block}}));
  (void)answer;
  return ok();
}

Result<bool> describe_key_pair(const Ec2Api& api, const std::string& name) {
  auto answer = ec2_query(api, "DescribeKeyPairs", {{"KeyName.1", name}});
  if (!answer) {
    // Naming a key pair that does not exist is an error to EC2, but here it is the plain answer
    // no. Other failures are passed on, so that an outage is not mistaken for a missing key.
    if (const Ec2Refused* r = ec2_refusal(answer.error()); r && r->code == "InvalidKeyPair.NotFound") return false;
    return std::unexpected(answer.error());
  }
  const XmlElement* set = xml_find_path(*answer, "keySet");
  return set && !xml_items(set->children).empty();
}

Status import_key_pair(const Ec2Api& api, const std::string& name, const std::string& public_key,
                       const std::vector<std::pair<std::string, std::string>>& tags) {
  // The API wants the public key text in base64. EC2 refuses a name already in use, so
  // describe_key_pair should be asked first.
  QueryParams p{{"KeyName", name}, {"PublicKeyMaterial", inst_detail::base64(public_key)}};
  inst_detail::add_tags(p, "key-pair", tags);
  HX_ASSIGN(XmlElement answer, ec2_query(api, "ImportKeyPair", p));
  (void)answer;
  return ok();
}

}  // namespace halvorix::exec
