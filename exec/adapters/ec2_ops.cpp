/*
 * Turns typed requests into EC2 query parameters or JSON bodies, sends them through the services
 * client and reads the answers back into plain structs, maps and numbers. Query calls come back as
 * XML and are read with `text_at` and `items_at`; Pricing, Cost Explorer and Service Quotas answer
 * in JSON, read with `at_pointer`. Both kinds of reader treat a missing field as empty or null, so
 * each operation decides for itself whether a gap is an error, a skipped entry or a default.
 * Nothing is kept between calls: the client is passed in by const reference, and launching,
 * tagging and finding machines are tied together only by the tags the caller supplies.
 */
#include "exec/adapters/ec2_ops.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "exec/runner_errors.hpp"
#include "exec/runner_text.hpp"

namespace halvorix::exec {

namespace detail_ec2_ops {

// A missing element and an element with empty text both give an empty string, so callers that need
// the value test for emptiness.
std::string text_at(const XmlElement& e, std::string_view path) {
  const XmlElement* found = xml_find_path(e, path);
  return found ? found->text : std::string();
}

// The `item` children of the element at `path`, or none.
std::vector<const XmlElement*> items_at(const XmlElement& e, std::string_view path) {
  // The result holds pointers, not copies, so the parsed answer must stay alive while they are
  // used.
  const XmlElement* found = xml_find_path(e, path);
  if (!found) return {};
  return xml_items(found->children);
}

// The whole text must be one finite number: "0.0416" gives 0.0416, while "0.0416 USD" gives none
// because parsing stops before the end. "inf" and "nan" do parse, and the finite check drops them.
// from_chars ignores the locale, so the decimal point is read the same way everywhere.
std::optional<double> read_float(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// An error in which `ec2_refusal` finds no refusal matches no code, so other failures are not
// mistaken for an answer from EC2.
bool refused_with(const Error& e, std::string_view code) {
  const Ec2Refused* r = ec2_refusal(e);
  return r && r->code == code;
}

// The first member (in key order) of an object, or none.
const nlohmann::json* first_member(const nlohmann::json& j) {
  if (!j.is_object() || j.empty()) return nullptr;
  const nlohmann::json* best = nullptr;
  std::string best_key;
  // Keys are compared here instead of relying on the object's iteration order. The `!best` test is
  // needed for the first member, since `best_key` starts empty and no key sorts before that.
  for (auto it = j.begin(); it != j.end(); ++it)
    if (!best || it.key() < best_key) {
      best = &it.value();
      best_key = it.key();
    }
  return best;
}

// The result points into `j` and is valid only as long as `j` is. The pointer text is parsed
// outside the try, so a malformed one throws; inside it, a value whose shape does not fit the path
// reads as absent.
const nlohmann::json* at_pointer(const nlohmann::json& j, const char* pointer) {
  const nlohmann::json::json_pointer p(pointer);
  try {
    return j.contains(p) ? &j.at(p) : nullptr;
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
}

// The price of the first on-demand term's first dimension of a price list
// entry, or none.
std::optional<double> first_hourly(const nlohmann::json& entry) {
  // The path is terms/OnDemand/(term)/priceDimensions/(dimension)/pricePerUnit/USD. The keys of
  // the two bracketed levels are not fixed names that could be looked up, so each level takes the
  // smallest key, which gives the same pick for the same entry.
  const nlohmann::json* terms = at_pointer(entry, "/terms/OnDemand");
  if (!terms) return std::nullopt;
  const nlohmann::json* term = first_member(*terms);
  if (!term || !term->is_object() || !term->contains("priceDimensions")) return std::nullopt;
  const nlohmann::json* dim = first_member((*term)["priceDimensions"]);
  if (!dim) return std::nullopt;
  const nlohmann::json* usd = at_pointer(*dim, "/pricePerUnit/USD");
  // The price list writes amounts as strings, such as "0.0960000000"; a value of another JSON type
  // counts as no price.
  if (!usd || !usd->is_string()) return std::nullopt;
  return read_float(usd->get<std::string>());
}

// The parsed first entry of a GetProducts answer; none when it has none.
Result<std::optional<nlohmann::json>> first_entry(const nlohmann::json& answer) {
  // Each element of PriceList is a string that itself holds a JSON document, hence the second
  // parse. An absent element gives an empty optional, while text that does not parse is an error,
  // so the caller can word the two differently.
  const nlohmann::json* first = at_pointer(answer, "/PriceList/0");
  if (!first || !first->is_string()) return std::optional<nlohmann::json>();
  try {
    return std::optional<nlohmann::json>(nlohmann::json::parse(first->get<std::string>()));
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string(e.what()));
  }
}

// Shared by the lookups that trust a single entry. A failed call or an unreadable entry keeps its
// own error; `no_entry` and `no_price` are the caller's messages for an empty list and for an
// entry without a usable amount.
Result<double> first_price(const Ec2Api& api, const nlohmann::json& body, const std::string& no_entry,
                           const std::string& no_price) {
  HX_ASSIGN(nlohmann::json answer, get_products(api, body));
  HX_ASSIGN(auto entry, first_entry(answer));
  if (!entry) return fail(no_entry);
  const auto price = first_hourly(*entry);
  if (!price) return fail(no_price);
  return *price;
}

}  // namespace detail_ec2_ops

Result<std::pair<std::string, std::string>> ec2_credentials(const Ec2Api& api, std::string_view backend) {
  if (!api.key) return fail(no_key(std::string(backend)));
  return api_key(api);
}

// `n` counts from 1 and must differ for each filter of a request. For example, n = 2, name
// "vpc-id" and one value give Filter.2.Name and Filter.2.Value.1. EC2 accepts a match on any value
// of one filter but requires all the filters to match.
void push_filter(QueryParams& params, unsigned n, std::string_view name, const std::vector<std::string>& values) {
  params.emplace_back(fmt::format("Filter.{}.Name", n), std::string(name));
  for (size_t i = 0; i < values.size(); ++i) params.emplace_back(fmt::format("Filter.{}.Value.{}", n, i + 1), values[i]);
}

// `n` counts from 1 and needs its own number for each resource type in a request. The tags within
// it are numbered from 1 again.
void push_tag_spec(QueryParams& params, unsigned n, std::string_view resource_type, const TagPairs& tags) {
  params.emplace_back(fmt::format("TagSpecification.{}.ResourceType", n), std::string(resource_type));
  for (size_t i = 0; i < tags.size(); ++i) {
    params.emplace_back(fmt::format("TagSpecification.{}.Tag.{}.Key", n, i + 1), tags[i].first);
    params.emplace_back(fmt::format("TagSpecification.{}.Tag.{}.Value", n, i + 1), tags[i].second);
  }
}

Ec2Instance instance_from_xml(const XmlElement& item) {
  using detail_ec2_ops::text_at;
  Ec2Instance i;
  i.id = text_at(item, "instanceId");
  i.instance_type = text_at(item, "instanceType");
  i.zone = text_at(item, "placement/availabilityZone");
  i.subnet = text_at(item, "subnetId");
  i.state = text_at(item, "instanceState/name");
  i.state_reason = text_at(item, "stateReason/code");
  // Addresses stay unset when the answer has none, so a machine without one can be told from a
  // machine with an empty string. EC2 names the public address plain `ipAddress`.
  if (std::string ip = text_at(item, "privateIpAddress"); !ip.empty()) i.private_ip = std::move(ip);
  if (std::string ip = text_at(item, "ipAddress"); !ip.empty()) i.public_ip = std::move(ip);
  for (const XmlElement* tag : detail_ec2_ops::items_at(item, "tagSet"))
    i.tags[text_at(*tag, "key")] = text_at(*tag, "value");
  // EC2 leaves this element out for on-demand machines, so the empty text correctly gives false.
  i.spot = text_at(item, "instanceLifecycle") == "spot";
  return i;
}

std::string plain_decimal(double v) {
  // The shortest round-trip text, in fixed notation.
  char buf[400];
  // No finite double needs more than about 330 characters in this form, so the buffer is large
  // enough. Fixed notation matters for small values: 0.00001 comes out as "0.00001", where the
  // default format would give "1e-05".
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, end);
}

QueryParams launch_params(const LaunchSpec& spec) {
  // Both counts are 1, so a launch gives one machine or fails, and `run_instance` can read just
  // the first item. EC2 uses ClientToken to recognise a repeated request, so a retry with the same
  // token does not start a second machine. Required tokens turn off the older metadata access, and
  // the hop limit of 1 keeps metadata answers from travelling beyond the machine itself. With
  // "terminate", a shutdown from inside ends the machine instead of leaving it stopped.
  QueryParams p = {{"MinCount", "1"},
                   {"MaxCount", "1"},
                   {"InstanceType", spec.instance_type},
                   {"SubnetId", spec.subnet},
                   {"ClientToken", spec.client_token},
                   {"MetadataOptions.HttpTokens", "required"},
                   {"MetadataOptions.HttpEndpoint", "enabled"},
                   {"MetadataOptions.HttpPutResponseHopLimit", "1"},
                   {"InstanceInitiatedShutdownBehavior", "terminate"}};
  if (spec.launch_template) {
    // Template ids start with "lt-", and EC2 takes ids and names under different parameters, so
    // the prefix picks which one to send.
    const bool by_id = spec.launch_template->starts_with("lt-");
    p.emplace_back(by_id ? "LaunchTemplate.LaunchTemplateId" : "LaunchTemplate.LaunchTemplateName",
                   *spec.launch_template);
  }
  // The optional fields are sent only when set. With a launch template, a parameter left out keeps
  // the template's value and one that is sent overrides it.
  if (spec.image) p.emplace_back("ImageId", *spec.image);
  for (size_t i = 0; i < spec.security_groups.size(); ++i)
    p.emplace_back(fmt::format("SecurityGroupId.{}", i + 1), spec.security_groups[i]);
  if (spec.key_name) p.emplace_back("KeyName", *spec.key_name);
  if (spec.instance_profile) p.emplace_back("IamInstanceProfile.Name", *spec.instance_profile);
  // The query API expects user data in base64; the spec holds it unencoded.
  if (spec.user_data) p.emplace_back("UserData", encode_base64(*spec.user_data));
  // `root_device` is used only together with a size. It has to be the image's own root device
  // name, because a mapping under another name adds a second volume instead of resizing the root.
  // DeleteOnTermination makes the volume go away with the machine.
  if (spec.volume_gib) {
    p.emplace_back("BlockDeviceMapping.1.DeviceName", spec.root_device);
    p.emplace_back("BlockDeviceMapping.1.Ebs.VolumeSize", fmt::format("{}", *spec.volume_gib));
    p.emplace_back("BlockDeviceMapping.1.Ebs.VolumeType", "gp3");
    p.emplace_back("BlockDeviceMapping.1.Ebs.DeleteOnTermination", "true");
  }
  // Tagging within the launch request means the machine does not exist untagged, so
  // `describe_instances` can find it by tag even if the caller loses the answer. The volume is
  // tagged separately because it does not inherit the instance's tags.
  push_tag_spec(p, 1, "instance", spec.tags);
  push_tag_spec(p, 2, "volume", spec.tags);
  // Specifications 1 and 2 are taken above, so the spot request gets 3. A one-time request is not
  // filled again after an interruption.
  if (spec.spot) {
    push_tag_spec(p, 3, "spot-instances-request", spec.tags);
    p.emplace_back("InstanceMarketOptions.MarketType", "spot");
    p.emplace_back("InstanceMarketOptions.SpotOptions.SpotInstanceType", "one-time");
    p.emplace_back("InstanceMarketOptions.SpotOptions.InstanceInterruptionBehavior", "terminate");
    // The cap is read only for spot launches. Without it EC2 limits the price to the on-demand
    // rate.
    if (spec.max_price) p.emplace_back("InstanceMarketOptions.SpotOptions.MaxPrice", plain_decimal(*spec.max_price));
  }
  return p;
}

Result<Ec2Instance> run_instance(const Ec2Api& api, const LaunchSpec& spec) {
  HX_ASSIGN(XmlElement answer, ec2_query(api, "RunInstances", launch_params(spec)));
  const auto items = detail_ec2_ops::items_at(answer, "instancesSet");
  // A call that succeeds but carries no instance, or no id, is still an error: without an id the
  // caller could not stop or terminate the machine.
  if (items.empty()) return fail("RunInstances answered no instance");
  Ec2Instance i = instance_from_xml(*items.front());
  if (i.id.empty()) return fail("RunInstances answered no instance id");
  // The flag also comes from the request, in case the answer does not mark the machine as spot;
  // `taken_back_by_provider` depends on it.
  i.spot = i.spot || spec.spot;
  return i;
}

Status create_tags(const Ec2Api& api, std::string_view resource_id, const TagPairs& tags) {
  QueryParams p = {{"ResourceId.1", std::string(resource_id)}};
  for (size_t i = 0; i < tags.size(); ++i) {
    p.emplace_back(fmt::format("Tag.{}.Key", i + 1), tags[i].first);
    p.emplace_back(fmt::format("Tag.{}.Value", i + 1), tags[i].second);
  }
  HX_TRY(ec2_query(api, "CreateTags", p));
  return ok();
}

Status instances_act(const Ec2Api& api, std::string_view act, const std::vector<std::string>& ids) {
  // The ids are checked before the act, so an empty list succeeds whatever `act` says.
  if (ids.empty()) return ok();
  std::string_view action;
  if (act == "start-instances") action = "StartInstances";
  else if (act == "stop-instances") action = "StopInstances";
  else if (act == "terminate-instances") action = "TerminateInstances";
  else return fail("no such act `{}`", act);
  QueryParams p;
  for (size_t i = 0; i < ids.size(); ++i) p.emplace_back(fmt::format("InstanceId.{}", i + 1), ids[i]);
  // One request carries all the ids. Success means EC2 accepted the change, not that the machines
  // have reached the new state.
  HX_TRY(ec2_query(api, action, p));
  return ok();
}

Result<std::vector<Ec2Instance>> describe_instances(const Ec2Api& api, const TagPairs& tags,
                                                    const std::vector<std::string>& ids) {
  QueryParams p;
  // When ids are given the tags are ignored and no state filter is sent, so a terminated machine
  // can still be returned while EC2 lists it.
  if (!ids.empty()) {
    for (size_t i = 0; i < ids.size(); ++i) p.emplace_back(fmt::format("InstanceId.{}", i + 1), ids[i]);
  } else {
    // Each tag takes its own filter number and the state filter takes the next: with two tags,
    // filters 1 and 2 are the tags and 3 is the state.
    for (size_t i = 0; i < tags.size(); ++i)
      push_filter(p, static_cast<unsigned>(i + 1), fmt::format("tag:{}", tags[i].first), {tags[i].second});
    push_filter(p, static_cast<unsigned>(tags.size() + 1), "instance-state-name",
                {"pending", "running", "stopping", "stopped"});
  }
  auto pages = ec2_query_pages(api, "DescribeInstances", p);
  if (!pages) {
    // An id EC2 does not know reads as an empty list; other errors are passed on.
    if (detail_ec2_ops::refused_with(pages.error(), "InvalidInstanceID.NotFound")) return std::vector<Ec2Instance>();
    return fail(std::move(pages.error()));
  }
  std::vector<Ec2Instance> out;
  // EC2 groups instances into reservations, one for each launch request. The grouping is dropped
  // and the machines of all pages go into one list.
  for (const XmlElement& page : *pages)
    for (const XmlElement* reservation : detail_ec2_ops::items_at(page, "reservationSet"))
      for (const XmlElement* item : detail_ec2_ops::items_at(*reservation, "instancesSet"))
        out.push_back(instance_from_xml(*item));
  return out;
}

namespace detail_ec2_ops {

// Keeps the order of EC2's answer; `describe_subnets` sorts the result, `subnets_by_id` returns it
// as it is.
Result<std::vector<Subnet>> subnets_in_order(const Ec2Api& api, const QueryParams& params) {
  HX_ASSIGN(auto pages, ec2_query_pages(api, "DescribeSubnets", params));
  std::vector<Subnet> out;
  for (const XmlElement& page : pages)
    for (const XmlElement* item : items_at(page, "subnetSet"))
      out.push_back({text_at(*item, "subnetId"), text_at(*item, "availabilityZone"), text_at(*item, "vpcId")});
  return out;
}

}  // namespace detail_ec2_ops

Result<std::vector<Subnet>> describe_subnets(const Ec2Api& api, const QueryParams& params) {
  HX_ASSIGN(auto out, detail_ec2_ops::subnets_in_order(api, params));
  // The id is compared only within the same zone, so subnet-9 in us-east-1a comes before subnet-1
  // in us-east-1b. Sorting makes the order independent of how EC2 lists the subnets.
  std::sort(out.begin(), out.end(),
            [](const Subnet& a, const Subnet& b) { return std::tie(a.zone, a.id) < std::tie(b.zone, b.id); });
  return out;
}

Result<std::vector<Subnet>> subnets_by_id(const Ec2Api& api, const std::vector<std::string>& ids) {
  QueryParams p;
  // With no ids nothing narrows the request, and EC2 then lists all the subnets of the region. The
  // result need not follow the order of `ids`.
  for (size_t i = 0; i < ids.size(); ++i) p.emplace_back(fmt::format("SubnetId.{}", i + 1), ids[i]);
  return detail_ec2_ops::subnets_in_order(api, p);
}

Result<std::vector<Subnet>> tagged_or_default_subnets(const Ec2Api& api, std::string_view key, std::string_view value) {
  QueryParams tagged;
  push_filter(tagged, 1, fmt::format("tag:{}", key), {std::string(value)});
  HX_ASSIGN(auto found, describe_subnets(api, tagged));
  // The defaults are asked for only when the tagged search succeeds and finds nothing; an error of
  // that search is returned, not covered by the fallback.
  if (!found.empty()) return found;
  QueryParams defaults;
  // This matches the default subnet of each zone. An account without them gets an empty list, not
  // an error.
  push_filter(defaults, 1, "default-for-az", {"true"});
  return describe_subnets(api, defaults);
}

Result<std::optional<SecurityGroup>> find_security_group(const Ec2Api& api, std::string_view vpc, std::string_view key,
                                                         std::string_view value) {
  using detail_ec2_ops::items_at;
  using detail_ec2_ops::text_at;
  QueryParams p;
  push_filter(p, 1, "vpc-id", {std::string(vpc)});
  push_filter(p, 2, fmt::format("tag:{}", key), {std::string(value)});
  HX_ASSIGN(auto pages, ec2_query_pages(api, "DescribeSecurityGroups", p));
  for (const XmlElement& page : pages) {
    const auto groups = items_at(page, "securityGroupInfo");
    // A page may be empty although a later one has a match, so the search goes on. The first group
    // found is the answer, even if several carry the tag.
    if (groups.empty()) continue;
    const XmlElement& g = *groups.front();
    SecurityGroup out;
    out.id = text_at(g, "groupId");
    if (out.id.empty()) return fail("a group with no id");
    for (const XmlElement* perm : items_at(g, "ipPermissions")) {
      // Picks up rules of the form `ssh_ingress` writes, starting at port 22. A wider rule, say 0
      // to 65535, starts at another port and is not collected.
      if (text_at(*perm, "fromPort") != "22") continue;
      for (const XmlElement* range : items_at(*perm, "ipRanges"))
        if (std::string cidr = text_at(*range, "cidrIp"); !cidr.empty()) out.ssh_cidrs.push_back(std::move(cidr));
      for (const XmlElement* range : items_at(*perm, "ipv6Ranges"))
        if (std::string cidr = text_at(*range, "cidrIpv6"); !cidr.empty()) out.ssh_cidrs.push_back(std::move(cidr));
    }
    return std::optional<SecurityGroup>(std::move(out));
  }
  return std::optional<SecurityGroup>();
}

Result<std::string> create_security_group(const Ec2Api& api, std::string_view name, std::string_view vpc,
                                          const TagPairs& tags) {
  QueryParams p = {{"GroupName", std::string(name)},
                   {"GroupDescription", "Halvorix check machines: ssh from the daemon only"},
                   {"VpcId", std::string(vpc)}};
  // Tagged at creation so that `find_security_group`, which searches by network and tag, can find
  // the group later.
  push_tag_spec(p, 1, "security-group", tags);
  HX_ASSIGN(XmlElement answer, ec2_query(api, "CreateSecurityGroup", p));
  std::string id = detail_ec2_ops::text_at(answer, "groupId");
  if (id.empty()) return fail("CreateSecurityGroup answered no id");
  return id;
}

Status ssh_ingress(const Ec2Api& api, std::string_view group, std::string_view cidr, bool authorize) {
  // An IPv6 block goes in the rule's IPv6 ranges.
  const bool v6 = cidr.find(':') != std::string_view::npos;
  // The two address families differ both in the list name and in the field name below it, so both
  // parts follow `v6`.
  const std::string ranges = v6 ? "IpPermissions.1.Ipv6Ranges.1." : "IpPermissions.1.IpRanges.1.";
  const QueryParams p = {{"GroupId", std::string(group)},
                         {"IpPermissions.1.IpProtocol", "tcp"},
                         {"IpPermissions.1.FromPort", "22"},
                         {"IpPermissions.1.ToPort", "22"},
                         {ranges + (v6 ? "CidrIpv6" : "CidrIp"), std::string(cidr)},
                         {ranges + "Description", "halvorix-daemon"}};
  auto sent = ec2_query(api, authorize ? "AuthorizeSecurityGroupIngress" : "RevokeSecurityGroupIngress", p);
  // Authorizing a rule that is already there, or revoking one that is already gone, leaves the
  // group as wanted, so these two refusals count as success and the call can be repeated.
  if (!sent && !detail_ec2_ops::refused_with(sent.error(), "InvalidPermission.Duplicate") &&
      !detail_ec2_ops::refused_with(sent.error(), "InvalidPermission.NotFound"))
    return fail(std::move(sent.error()));
  return ok();
}

Status import_key_pair(const Ec2Api& api, std::string_view name, std::string_view public_key, const TagPairs& tags) {
  // Whitespace around the key, such as the newline at the end of a key file, is cut off before
  // encoding so that it does not become part of the key material. The view only narrows; the
  // caller's text is not changed.
  std::string_view key = public_key;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!key.empty() && space(key.front())) key.remove_prefix(1);
  while (!key.empty() && space(key.back())) key.remove_suffix(1);
  QueryParams p = {{"KeyName", std::string(name)}, {"PublicKeyMaterial", encode_base64(key)}};
  push_tag_spec(p, 1, "key-pair", tags);
  HX_TRY(ec2_query(api, "ImportKeyPair", p));
  return ok();
}

Result<bool> key_pair_exists(const Ec2Api& api, std::string_view name) {
  // Naming a key pair that does not exist makes EC2 refuse the request, so success alone proves it
  // exists and the answer is not read. Errors other than the not-found code are returned, so a
  // failed call is not taken for a missing key.
  auto sent = ec2_query(api, "DescribeKeyPairs", {{"KeyName.1", std::string(name)}});
  if (sent) return true;
  if (detail_ec2_ops::refused_with(sent.error(), "InvalidKeyPair.NotFound")) return false;
  return fail(std::move(sent.error()));
}

Result<std::vector<std::string>> describe_regions(const Ec2Api& api) {
  // Without further parameters EC2 lists only the regions enabled for the account.
  HX_ASSIGN(XmlElement answer, ec2_query(api, "DescribeRegions", {}));
  std::vector<std::string> out;
  for (const XmlElement* item : detail_ec2_ops::items_at(answer, "regionInfo"))
    if (std::string name = detail_ec2_ops::text_at(*item, "regionName"); !name.empty()) out.push_back(std::move(name));
  return out;
}

Result<std::map<std::string, InstanceTypeInfo>> describe_instance_types(const Ec2Api& api, const QueryParams& params) {
  HX_ASSIGN(auto pages, ec2_query_pages(api, "DescribeInstanceTypes", params));
  // Items that `instance_type_from_xml` cannot read are left out, and emplace keeps the first
  // entry if a name comes twice. A type missing from the map is therefore not an error here.
  std::map<std::string, InstanceTypeInfo> out;
  for (const XmlElement& page : pages)
    for (const XmlElement* item : detail_ec2_ops::items_at(page, "instanceTypeSet"))
      if (auto info = instance_type_from_xml(*item)) out.emplace(info->name, *info);
  return out;
}

Result<std::map<std::string, InstanceTypeInfo>> instance_types_of_family(const Ec2Api& api, std::string_view family) {
  QueryParams p;
  // The dot before the wildcard keeps related families apart: "m7i" becomes "m7i.*", which matches
  // m7i.large but not m7i-flex.large.
  push_filter(p, 1, "instance-type", {fmt::format("{}.*", family)});
  return describe_instance_types(api, p);
}

bool taken_back_by_provider(const Ec2Instance& i) {
  // A reason such as "Server.SpotInstanceTermination" is enough by itself, whatever the state and
  // even if the spot flag is not set.
  if (i.state_reason.size() > 18 && i.state_reason.starts_with("Server.SpotInstance")) return true;
  const bool ending = i.state == "stopped" || i.state == "stopping" || i.state == "terminated" ||
                      i.state == "shutting-down";
  // Other "Server." reasons count only for a spot machine that is stopping or gone. A "Client."
  // reason, such as a shutdown the user asked for, gives false.
  if (i.spot && ending) return i.state_reason.size() > 6 && i.state_reason.starts_with("Server.");
  return false;
}

nlohmann::json term_match(std::string_view field, std::string_view value) {
  return {{"Type", "TERM_MATCH"}, {"Field", std::string(field)}, {"Value", std::string(value)}};
}

Result<nlohmann::json> get_products(const Ec2Api& api, const nlohmann::json& body) {
  // Host and region are fixed to us-east-1, whatever region the client works in. The region being
  // priced is chosen by the `regionCode` filter in the body.
  return aws_json_call(api, "pricing", service_host("api.pricing", "us-east-1"), "us-east-1",
                       "AWSPriceListService.GetProducts", body);
}

Result<double> on_demand_price(const Ec2Api& api, std::string_view instance_type) {
  // One instance type has many entries in the price list. These filters narrow it to plain Linux
  // on shared hardware, with no bundled software and capacity in use, so that asking for one
  // result and reading only the first is enough. Dropping a filter could let an entry with another
  // price come first.
  const nlohmann::json body = {{"ServiceCode", "AmazonEC2"},
                               {"MaxResults", 1},
                               {"Filters",
                                nlohmann::json::array({term_match("instanceType", instance_type), term_match("regionCode", api.region),
                                 term_match("operatingSystem", "Linux"), term_match("tenancy", "Shared"),
                                 term_match("preInstalledSw", "NA"), term_match("capacitystatus", "Used")})}};
  return detail_ec2_ops::first_price(api, body, fmt::format("the price list has no entry for {}", instance_type),
                                     fmt::format("the price list entry for {} has no hourly price", instance_type));
}

Result<double> storage_price(const Ec2Api& api, std::string_view volume) {
  // `volume` is the API name, such as "gp3". The shared helper reads whatever unit the entry is
  // priced in, and volume storage is priced by the GB-month, not by the hour.
  const nlohmann::json body = {{"ServiceCode", "AmazonEC2"},
                               {"MaxResults", 1},
                               {"Filters",
                                nlohmann::json::array({term_match("productFamily", "Storage"), term_match("volumeApiName", volume),
                                 term_match("regionCode", api.region)})}};
  return detail_ec2_ops::first_price(api, body, fmt::format("the price list has no {} storage", volume),
                                     fmt::format("the {} storage entry has no price", volume));
}

Result<double> public_ipv4_price(const Ec2Api& api) {
  const nlohmann::json body = {
      {"ServiceCode", "AmazonVPC"},
      {"MaxResults", 10},
      {"Filters", nlohmann::json::array({term_match("productFamily", "VPC Public IPv4 Address"),
                                        term_match("regionCode", api.region)})}};
  HX_ASSIGN(nlohmann::json answer, get_products(api, body));
  // Unlike `first_price`, this looks at up to ten entries with all their terms and dimensions and
  // keeps the highest amount. Given "0.0000000000" and "0.0050000000" the result is 0.005, so a
  // free tier does not hide the real price.
  std::optional<double> best;
  const nlohmann::json* list = detail_ec2_ops::at_pointer(answer, "/PriceList");
  if (list && list->is_array())
    for (const nlohmann::json& text : *list) {
      if (!text.is_string()) continue;
      // With exceptions turned off, text that does not parse gives a discarded value, so one bad
      // entry is skipped instead of failing the lookup.
      const nlohmann::json entry = nlohmann::json::parse(text.get<std::string>(), nullptr, false);
      if (entry.is_discarded()) continue;
      const nlohmann::json* usage = detail_ec2_ops::at_pointer(entry, "/product/attributes/usagetype");
      // Entries for idle addresses are a separate usage type and are left out. The match is
      // case-sensitive.
      if (usage && usage->is_string() && usage->get<std::string>().find("Idle") != std::string::npos) continue;
      const nlohmann::json* terms = detail_ec2_ops::at_pointer(entry, "/terms/OnDemand");
      if (!terms || !terms->is_object()) continue;
      for (const nlohmann::json& term : *terms) {
        if (!term.is_object() || !term.contains("priceDimensions") || !term["priceDimensions"].is_object()) continue;
        for (const nlohmann::json& dim : term["priceDimensions"]) {
          const nlohmann::json* usd = detail_ec2_ops::at_pointer(dim, "/pricePerUnit/USD");
          if (!usd || !usd->is_string()) continue;
          if (auto v = detail_ec2_ops::read_float(usd->get<std::string>()); v && (!best || *v > *best)) best = v;
        }
      }
    }
  // A highest price of 0 is treated as no price, so the caller does not take addresses to be free.
  if (!best || !(*best > 0)) return fail("the price list has no public IPv4 address price here");
  return *best;
}

Result<std::map<std::string, double>> spot_prices(const Ec2Api& api, const std::vector<std::string>& types,
                                                  uint64_t start) {
  using detail_ec2_ops::text_at;
  QueryParams p;
  for (size_t i = 0; i < types.size(); ++i) p.emplace_back(fmt::format("InstanceType.{}", i + 1), types[i]);
  // Spot prices differ by operating system, and the key built below has no room for it, so the
  // request is limited to one product.
  p.emplace_back("ProductDescription.1", "Linux/UNIX");
  p.emplace_back("StartTime", iso_time(start));
  HX_ASSIGN(auto pages, ec2_query_pages(api, "DescribeSpotPriceHistory", p));
  std::map<std::string, double> out;
  for (const XmlElement& page : pages)
    for (const XmlElement* item : detail_ec2_ops::items_at(page, "spotPriceHistorySet")) {
      const std::string type = text_at(*item, "instanceType");
      const std::string zone = text_at(*item, "availabilityZone");
      const auto price = detail_ec2_ops::read_float(text_at(*item, "spotPrice"));
      // An entry lacking type, zone or a readable price is skipped; otherwise it would be stored
      // under a partial key such as "@us-east-1a".
      if (type.empty() || zone.empty() || !price) continue;
      // The key looks like "m7i.large@us-east-1a". try_emplace does not overwrite, so the order of
      // the answer decides which price stays.
      out.try_emplace(fmt::format("{}@{}", type, zone), *price);
    }
  return out;
}

Result<CostByUsage> cost_by_usage_type(const Ec2Api& api, const std::vector<nlohmann::json>& filters, uint64_t start,
                                       uint64_t end) {
  // Cost Explorer's And takes at least two expressions, so a single filter is sent bare.
  const nlohmann::json filter = filters.size() == 1 ? filters.front() : nlohmann::json{{"And", nlohmann::json(filters)}};
  CostByUsage out;
  std::string token;
  // Each round fetches one page with the same range and filter and adds to `out`. A failing page
  // returns its error and drops the sums collected so far.
  for (;;) {
    // Cost Explorer leaves the End day out of the range. The explicit `array` calls matter: a
    // braced list alone could be read as an object or as a single value instead of a JSON array.
    nlohmann::json body = {{"TimePeriod", {{"Start", iso_day(start)}, {"End", iso_day(end)}}},
                           {"Granularity", "DAILY"},
                           {"Metrics", nlohmann::json::array({"UnblendedCost"})},
                           {"Filter", filter},
                           {"GroupBy", nlohmann::json::array({nlohmann::json{{"Type", "DIMENSION"}, {"Key", "USAGE_TYPE"}}})}};
    if (!token.empty()) body["NextPageToken"] = token;
    HX_ASSIGN(nlohmann::json answer, aws_json_call(api, "ce", service_host("ce", "us-east-1"), "us-east-1",
                                                   "AWSInsightsIndexService.GetCostAndUsage", body));
    if (answer.is_object() && answer.contains("ResultsByTime") && answer["ResultsByTime"].is_array())
      for (const nlohmann::json& day : answer["ResultsByTime"]) {
        if (!day.is_object()) continue;
        // One estimated day marks the whole result as estimated, since the days are summed
        // together.
        if (day.contains("Estimated") && day["Estimated"].is_boolean() && day["Estimated"].get<bool>())
          out.estimated = true;
        if (!day.contains("Groups") || !day["Groups"].is_array()) continue;
        for (const nlohmann::json& group : day["Groups"]) {
          std::string usage;
          if (group.is_object() && group.contains("Keys") && group["Keys"].is_array() && !group["Keys"].empty() &&
              group["Keys"][0].is_string())
            usage = group["Keys"][0].get<std::string>();
          double amount = 0;
          const nlohmann::json* a = group.is_object() ? detail_ec2_ops::at_pointer(group, "/Metrics/UnblendedCost/Amount")
                                                      : nullptr;
          if (a && a->is_string()) amount = detail_ec2_ops::read_float(a->get<std::string>()).value_or(0);
          // Days and pages add up under the same usage type: 0.50 on one day and 0.25 on the next
          // give 0.75.
          out.by_usage_type[usage] += amount;
        }
      }
    // Cleared before the new token is read; otherwise the last page, which has none, would leave
    // the old one in place and the loop would not end.
    token.clear();
    if (answer.is_object() && answer.contains("NextPageToken") && answer["NextPageToken"].is_string())
      token = answer["NextPageToken"].get<std::string>();
    if (token.empty()) return out;
  }
}

Result<CostByUsage> get_cost_and_usage(const Ec2Api& api, uint64_t start, uint64_t end, const TagPairs& tags) {
  std::vector<nlohmann::json> filters;
  // Each tag becomes a filter of its own, so two or more are joined by And in
  // `cost_by_usage_type`. Cost Explorer knows only tags that were activated for cost allocation.
  for (const auto& [key, value] : tags)
    filters.push_back(nlohmann::json{{"Tags", {{"Key", key}, {"Values", nlohmann::json::array({value})}}}});
  return cost_by_usage_type(api, filters, start, end);
}

Result<double> service_quota(const Ec2Api& api, std::string_view code) {
  // Quotas are set per region, so this call uses the client's own region, unlike Pricing and Cost
  // Explorer. `code` is the quota's code, not its display name.
  HX_ASSIGN(nlohmann::json answer,
            aws_json_call(api, "servicequotas", service_host("servicequotas", api.region), api.region,
                          "ServiceQuotasV20190624.GetServiceQuota",
                          nlohmann::json{{"ServiceCode", "ec2"}, {"QuotaCode", std::string(code)}}));
  const nlohmann::json* v = detail_ec2_ops::at_pointer(answer, "/Quota/Value");
  // The value arrives as a JSON number here, not as a string like the prices, so `read_float` is
  // not needed.
  if (!v || !v->is_number()) return fail("quota {} has no value", code);
  return v->get<double>();
}

}  // namespace halvorix::exec
