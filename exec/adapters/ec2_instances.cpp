#include "exec/adapters/ec2_instances.hpp"

#include <fmt/core.h>

namespace halvorix::exec {

namespace detail_ec2_instances {

std::string base64(std::string_view in) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kDigits[(v >> s) & 63];
  }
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
      collect_instances(child, out);
    }
  }
}

}  // namespace detail_ec2_instances

namespace inst_detail = detail_ec2_instances;

std::optional<std::string> DescribedInstance::tag(std::string_view key) const {
  for (const auto& [k, v] : tags)
    if (k == key) return v;
  return std::nullopt;
}

DescribedInstance instance_from_xml(const XmlElement& item) {
  DescribedInstance d;
  d.id = inst_detail::text_at(item, "instanceId").value_or("");
  d.instance_type = inst_detail::text_at(item, "instanceType").value_or("");
  d.zone = inst_detail::text_at(item, "placement/availabilityZone").value_or("");
  d.subnet = inst_detail::text_at(item, "subnetId").value_or("");
  d.state = inst_detail::text_at(item, "instanceState/name").value_or("");
  d.private_ip = inst_detail::text_at(item, "privateIpAddress");
  d.public_ip = inst_detail::text_at(item, "ipAddress");
  d.spot = inst_detail::text_at(item, "instanceLifecycle") == "spot";
  if (const XmlElement* set = xml_find_path(item, "tagSet"))
    for (const XmlElement* t : xml_items(set->children))
      d.tags.emplace_back(inst_detail::text_at(*t, "key").value_or(""), inst_detail::text_at(*t, "value").value_or(""));
  return d;
}

QueryParams launch_params(const LaunchRequest& r) {
  QueryParams p{{"MinCount", "1"}, {"MaxCount", "1"}, {"InstanceType", r.instance_type}, {"SubnetId", r.subnet_id},
                {"ClientToken", r.client_token}};
  if (r.image_id) p.emplace_back("ImageId", *r.image_id);
  if (r.launch_template) {
    p.emplace_back(r.launch_template->starts_with("lt-") ? "LaunchTemplate.LaunchTemplateId"
                                                          : "LaunchTemplate.LaunchTemplateName",
                   *r.launch_template);
  }
  for (size_t i = 0; i < r.security_group_ids.size(); ++i)
    p.emplace_back(fmt::format("SecurityGroupId.{}", i + 1), r.security_group_ids[i]);
  if (r.root_volume) {
    p.emplace_back("BlockDeviceMapping.1.DeviceName", r.root_device);
    p.emplace_back("BlockDeviceMapping.1.Ebs.VolumeSize", std::to_string(r.root_volume_gb));
    p.emplace_back("BlockDeviceMapping.1.Ebs.DeleteOnTermination", "true");
  }
  if (r.key_name) p.emplace_back("KeyName", *r.key_name);
  if (r.instance_profile) p.emplace_back("IamInstanceProfile.Name", *r.instance_profile);
  if (r.user_data) p.emplace_back("UserData", inst_detail::base64(*r.user_data));
  p.emplace_back("InstanceInitiatedShutdownBehavior", "terminate");
  p.emplace_back("MetadataOptions.HttpTokens", "required");
  p.emplace_back("MetadataOptions.HttpPutResponseHopLimit", "1");
  if (r.spot) {
    p.emplace_back("InstanceMarketOptions.MarketType", "spot");
    if (r.max_price) p.emplace_back("InstanceMarketOptions.SpotOptions.MaxPrice", fmt::format("{}", *r.max_price));
  }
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
  if (found.empty() || found.front().id.empty())
    return fail("RunInstances in {}: an answer without an instance", api.region);
  return found.front();
}

Result<std::vector<DescribedInstance>> describe_instances(const Ec2Api& api,
                                                          const std::vector<std::pair<std::string, std::string>>& tags,
                                                          const std::vector<std::string>& ids) {
  QueryParams p;
  for (size_t i = 0; i < ids.size(); ++i) p.emplace_back(fmt::format("InstanceId.{}", i + 1), ids[i]);
  size_t n = 1;
  for (const auto& [k, v] : tags) {
    p.emplace_back(fmt::format("Filter.{}.Name", n), "tag:" + k);
    p.emplace_back(fmt::format("Filter.{}.Value.1", n), v);
    ++n;
  }
  p.emplace_back(fmt::format("Filter.{}.Name", n), "instance-state-name");
  const char* states[] = {"pending", "running", "stopping", "stopped"};
  for (size_t i = 0; i < 4; ++i) p.emplace_back(fmt::format("Filter.{}.Value.{}", n, i + 1), states[i]);
  HX_ASSIGN(auto pages, ec2_query_pages(api, "DescribeInstances", p));
  std::vector<DescribedInstance> out;
  for (const XmlElement& page : pages) inst_detail::collect_instances(page, out);
  return out;
}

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

}  // namespace halvorix::exec
