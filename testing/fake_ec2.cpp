/*
 * Plays EC2, Price List, Service Quotas and Cost Explorer over plain HTTP on a local port, with an
 * in-memory world behind them. An accept thread gives each connection a thread of its own running
 * State::serve(), which checks the signature, logs the request and picks the answer. A responder
 * comes first, then queued answers, then refusals set in the world, then the fleet hook, and last
 * the world itself. State's `lock` guards what tests and connections share, and is held while
 * respond() reads or changes the world. Errors take the shape of the protocol asked: XML for EC2's
 * form calls, JSON for calls with an x-amz-target header.
 */
#include "testing/fake_ec2.hpp"

#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <algorithm>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <nlohmann/json.hpp>

namespace halvorix::testing {

namespace detail_fake_ec2 {

// The unsigned type matters: bytes from 0x80 up would otherwise be formatted as negative numbers.
// Two digits a byte, so 0x0a gives "0a".
std::string hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}
// Gives the digest as lower-case hex, the form the canonical request and the string to sign use.
std::string sha256(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return hex(std::string(reinterpret_cast<char*>(d), sizeof d));
}
// Gives raw bytes rather than hex, since each result is the key of the next step when the signing
// key is derived.
std::string hmac(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}
// The value after `name=` in a comma-separated authorization text.
std::string part(const std::string& auth, const std::string& name) {
  // In "SignedHeaders=host;x-amz-date, Signature=ab" the name SignedHeaders gives
  // "host;x-amz-date": the value runs to the comma or to the end. A missing name gives an empty
  // text.
  const size_t at = auth.find(name + "=");
  if (at == std::string::npos) return {};
  const size_t from = at + name.size() + 1;
  const size_t end = auth.find(',', from);
  return auth.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace detail_fake_ec2

// Signs the request again from what arrived and compares the result with the signature sent.
// Header names must be lower-cased by the caller, as serve() does. No clock is read, so an old
// date passes as long as it agrees with the scope.
bool sigv4_signed_right(const std::string& method, const std::string& target,
                        const std::map<std::string, std::string>& headers, const std::string& body,
                        const std::string& access_key_id, const std::string& secret) {
  using namespace detail_fake_ec2;
  auto get = [&](const std::string& n) {
    auto it = headers.find(n);
    return it == headers.end() ? std::string() : it->second;
  };
  const std::string auth = get("authorization");
  if (!auth.starts_with("AWS4-HMAC-SHA256 ")) return false;
  const std::string credential = part(auth, "Credential");
  const std::string names = part(auth, "SignedHeaders");
  const std::string signature = part(auth, "Signature");
  // The slash is part of the comparison, so a longer key id that merely begins with ours does not
  // pass.
  if (!credential.starts_with(access_key_id + "/") || names.empty()) return false;
  const std::string scope = credential.substr(access_key_id.size() + 1);
  std::vector<std::string> pieces;
  // Splits a scope such as "20260101/us-east-1/ec2/aws4_request" into day, region, service and the
  // fixed ending.
  for (size_t at = 0;;) {
    const size_t slash = scope.find('/', at);
    pieces.push_back(scope.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  const std::string when = get("x-amz-date");
  // A date such as "20260101T000000Z" has 16 characters, and its first eight must be the scope's
  // day, because the signing key is derived from that day.
  if (pieces.size() != 4 || when.size() != 16 || pieces[0] != when.substr(0, 8) || pieces[3] != "aws4_request")
    return false;
  std::string lines;
  for (size_t at = 0;;) {
    const size_t semi = names.find(';', at);
    const std::string n = names.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
    // A header named as signed but absent from the request makes the signature wrong at once,
    // instead of counting as empty.
    if (!headers.contains(n)) return false;
    // Lines follow the order of SignedHeaders. Each ends in a newline, and the one added by the
    // canonical format then leaves the blank line the scheme requires after the headers.
    lines += n + ":" + get(n) + "\n";
    if (semi == std::string::npos) break;
    at = semi + 1;
  }
  const size_t q = target.find('?');
  // The storage services sign the payload digest the request declares.
  const std::string declared = get("x-amz-content-sha256");
  const std::string payload = declared.empty() ? sha256(body) : declared;
  // A declared digest must match the body that arrived, so a changed body fails even when the
  // headers were signed properly. UNSIGNED-PAYLOAD skips that comparison and is itself signed as
  // the payload text.
  if (declared != "" && declared != "UNSIGNED-PAYLOAD" && declared != sha256(body)) return false;
  // Path and query go in exactly as sent, without sorting or encoding them again, so the client
  // must have signed the same text it put on the wire.
  const std::string canonical = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, target.substr(0, q),
                                            q == std::string::npos ? "" : target.substr(q + 1), lines, names, payload);
  const std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", when, scope, sha256(canonical));
  // The key is derived in the order day, region, service, fixed ending; another order gives
  // another key.
  std::string k = hmac("AWS4" + secret, pieces[0]);
  k = hmac(k, pieces[1]);
  k = hmac(k, pieces[2]);
  k = hmac(k, "aws4_request");
  return hex(hmac(k, to_sign)) == signature;
}


namespace detail_fake_ec2 {

// Works character by character, so the ampersand of an entity just written is not escaped again:
// "a<b&c" becomes "a&lt;b&amp;c".
std::string esc(const std::string& t) {
  std::string out;
  for (char c : t) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}
// The text is escaped, so nested XML must be joined around el() and not passed through it.
std::string el(const std::string& name, const std::string& text) {
  return fmt::format("<{0}>{1}</{0}>", name, esc(text));
}
// Takes finished XML and escapes nothing; callers build the parts with el() first.
std::string items(const std::vector<std::string>& inner) {
  std::string out;
  for (const auto& i : inner) out += "<item>" + i + "</item>";
  return out;
}
// Tags come out sorted by key, as the map holds them, whatever order they were set in.
std::string tag_set(const std::map<std::string, std::string>& tags) {
  std::vector<std::string> t;
  for (const auto& [k, v] : tags) t.push_back(el("key", k) + el("value", v));
  return "<tagSet>" + items(t) + "</tagSet>";
}
// The first match wins. A missing parameter and an empty one look the same here, so callers that
// must tell them apart search for the name themselves.
std::string get(const FakeEc2Params& p, const std::string& name) {
  for (const auto& [k, v] : p)
    if (k == name) return v;
  return {};
}
// Values of "{prefix}.1", "{prefix}.2", ... in order.
std::vector<std::string> numbered(const FakeEc2Params& p, const std::string& prefix) {
  std::vector<std::string> out;
  // Ends at the first gap: with "X.1" and "X.3" only the first is given. A parameter that is
  // present but empty still counts.
  for (size_t i = 1;; ++i) {
    const std::string name = fmt::format("{}.{}", prefix, i);
    bool found = false;
    for (const auto& [k, v] : p)
      if (k == name) {
        out.push_back(v);
        found = true;
        break;
      }
    if (!found) return out;
  }
}
// Filter name → values.
std::map<std::string, std::vector<std::string>> filters(const FakeEc2Params& p) {
  std::map<std::string, std::vector<std::string>> out;
  for (size_t i = 1;; ++i) {
    const std::string name = get(p, fmt::format("Filter.{}.Name", i));
    // A missing or empty name ends the list, so later filters are not read. A name given twice
    // keeps the later values.
    if (name.empty()) return out;
    out[name] = numbered(p, fmt::format("Filter.{}.Value", i));
  }
}
// (key, value) of "{prefix}.{i}.Key" / ".Value".
std::vector<std::pair<std::string, std::string>> tag_pairs(const FakeEc2Params& p, const std::string& prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 1;; ++i) {
    const std::string key_name = fmt::format("{}.{}.Key", prefix, i);
    bool found = false;
    // Presence is looked up apart from the value, so a tag with an empty key or value is still
    // listed.
    for (const auto& [k, v] : p) found = found || k == key_name;
    if (!found) return out;
    out.emplace_back(get(p, key_name), get(p, fmt::format("{}.{}.Value", prefix, i)));
  }
}
// The tags a launch asks to be put on a resource of this type.
std::map<std::string, std::string> spec_tags(const FakeEc2Params& p, const std::string& type) {
  std::map<std::string, std::string> out;
  // Looks at specifications 1 to 9; when several name the same type, their tags are merged and a
  // later one wins for a repeated key.
  for (size_t n = 1; n < 10; ++n)
    if (get(p, fmt::format("TagSpecification.{}.ResourceType", n)) == type)
      for (auto& [k, v] : tag_pairs(p, fmt::format("TagSpecification.{}.Tag", n))) out[k] = v;
  return out;
}
// Every "tag:" filter must hold, each by any one of its values. Other filters are skipped here and
// left to the action, and no tag filters at all means a match.
bool tags_match(const std::map<std::string, std::string>& tags, const std::map<std::string, std::vector<std::string>>& f) {
  for (const auto& [name, values] : f) {
    if (!name.starts_with("tag:")) continue;
    auto it = tags.find(name.substr(4));
    if (it == tags.end() || std::find(values.begin(), values.end(), it->second) == values.end()) return false;
  }
  return true;
}
bool in(const std::vector<std::string>& values, const std::string& v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}
// Whether a name matches a filter value with '*' wildcards.
bool glob(const std::string& pattern, const std::string& name) {
  // A star counts as a wildcard only at the end: "c7g.*" matches "c7g.large", and any other
  // pattern must equal the name.
  if (pattern.ends_with("*")) return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == name;
}

// One page of `all` (the items' XML) under `set`, with `nextToken` when more follow.
std::string paged(const std::vector<std::string>& all, const FakeEc2Params& p, size_t page_size, const std::string& set) {
  // The token is simply the index of the next item. With five items and a page size of 2, the
  // pages start at 0, 2 and 4, with the tokens "2" and "4" after the first two.
  size_t from = 0;
  if (const std::string token = get(p, "NextToken"); !token.empty()) from = std::stoul(token);
  // A page size of 0 is taken as 1, or a client following tokens would never get further.
  const size_t to = std::min(all.size(), from + std::max<size_t>(page_size, 1));
  // A start past the end is clamped, which gives an empty page instead of an invalid range.
  std::vector<std::string> page(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                                all.begin() + static_cast<std::ptrdiff_t>(to));
  std::string out = "<" + set + ">" + items(page) + "</" + set + ">";
  if (to < all.size()) out += el("nextToken", std::to_string(to));
  return out;
}

// Reason, addresses and lifecycle are left out when they do not apply, so a client meets absent
// elements, not empty ones.
std::string instance_xml(const FakeEc2Instance& i) {
  std::string out = el("instanceId", i.id) + el("instanceType", i.type) + "<placement>" +
                    el("availabilityZone", i.zone) + "</placement>" + el("subnetId", i.subnet) + "<instanceState>" +
                    el("name", i.state) + "</instanceState>";
  if (!i.reason.empty()) out += "<stateReason>" + el("code", i.reason) + "</stateReason>";
  if (!i.private_ip.empty()) out += el("privateIpAddress", i.private_ip);
  if (!i.public_ip.empty()) out += el("ipAddress", i.public_ip);
  if (i.spot) out += el("instanceLifecycle", "spot");
  return out + tag_set(i.tags);
}

FakeEc2Answer ok_xml(const std::string& action, const std::string& inner) {
  return {200, fake_ec2_xml(action, inner), {{"content-type", "text/xml;charset=UTF-8"}}};
}

// The code goes out both in the body's `__type` and in the x-amzn-errortype header, so a client
// may read either.
FakeEc2Answer json_error(int status, const std::string& code, const std::string& message) {
  nlohmann::json body = {{"__type", "com.amazonaws.services#" + code}, {"message", message}};
  return {status, body.dump(), {{"content-type", "application/x-amz-json-1.1"}, {"x-amzn-errortype", code + ":"}}};
}

// Carries out one EC2 call on the world. The caller must hold the lock, since several actions
// change it. In the world's lists an entry keeps its place, so tokens stay meaningful between
// calls unless entries are removed.
FakeEc2Answer ec2_action(FakeEc2World& w, const std::string& region, const std::string& action,
                         const FakeEc2Params& p) {
  const auto f = filters(p);
  if (action == "DescribeRegions") {
    std::vector<std::string> r;
    for (const auto& name : w.regions) r.push_back(el("regionName", name));
    return ok_xml(action, "<regionInfo>" + items(r) + "</regionInfo>");
  }
  if (action == "RunInstances") {
    const std::string type = get(p, "InstanceType");
    if (type.empty()) return fake_ec2_error(400, "MissingParameter", "The request must contain the parameter InstanceType");
    // One instance a call is all that is taken; other counts are refused before anything is
    // created.
    if (get(p, "MinCount") != "1" || get(p, "MaxCount") != "1")
      return fake_ec2_error(400, "InvalidParameterValue", "MinCount and MaxCount");
    FakeEc2Instance i;
    i.id = fmt::format("i-{:017x}", w.next_id++);
    i.type = type;
    i.subnet = get(p, "SubnetId");
    // Zone "a" of the region is the fallback; a subnet known to the world replaces it with its own
    // zone, while an unknown subnet is not an error.
    i.zone = region + "a";
    for (const auto& s : w.subnets)
      if (s.id == i.subnet) i.zone = s.zone;
    // The counter has already moved on: a value of 7 gives an id ending in 7 and the address
    // 10.0.0.8. The remainder keeps the last octet within 0 to 249, so addresses repeat after 250
    // steps.
    i.private_ip = fmt::format("10.0.0.{}", w.next_id % 250);
    i.tags = spec_tags(p, "instance");
    i.spot = get(p, "InstanceMarketOptions.MarketType") == "spot";
    w.instances.push_back(i);
    return ok_xml(action, el("reservationId", "r-1") + "<instancesSet>" + items({instance_xml(i)}) + "</instancesSet>");
  }
  if (action == "DescribeInstances") {
    const auto ids = numbered(p, "InstanceId");
    std::vector<std::string> found;
    for (const auto& i : w.instances) {
      // Ids take precedence: when any are given the tag filters are ignored, while the state
      // filter below applies either way.
      if (!ids.empty() ? !in(ids, i.id) : !tags_match(i.tags, f)) continue;
      if (f.contains("instance-state-name") && !in(f.at("instance-state-name"), i.state)) continue;
      // Each instance gets a reservation of its own, so a page of reservations is also a page of
      // that many instances.
      found.push_back("<instancesSet>" + items({instance_xml(i)}) + "</instancesSet>");
    }
    // One unknown id fails the whole call, even when the others were found.
    for (const auto& id : ids)
      if (std::none_of(w.instances.begin(), w.instances.end(), [&](const auto& i) { return i.id == id; }))
        return fake_ec2_error(400, "InvalidInstanceID.NotFound", fmt::format("The instance ID '{}' does not exist", id));
    return ok_xml(action, paged(found, p, w.page_size, "reservationSet"));
  }
  if (action == "CreateTags") {
    // Only the first resource is tagged, and it is looked up among the instances alone. Existing
    // keys are overwritten and other tags stay.
    const std::string id = get(p, "ResourceId.1");
    for (auto& i : w.instances)
      if (i.id == id) {
        for (const auto& [k, v] : tag_pairs(p, "Tag")) i.tags[k] = v;
        return ok_xml(action, el("return", "true"));
      }
    return fake_ec2_error(400, "InvalidID", fmt::format("The ID '{}' is not valid", id));
  }
  if (action == "StartInstances" || action == "StopInstances" || action == "TerminateInstances") {
    const auto ids = numbered(p, "InstanceId");
    // All ids are checked before any state changes, so a refused call leaves every instance as it
    // was.
    for (const auto& id : ids)
      if (std::none_of(w.instances.begin(), w.instances.end(), [&](const auto& i) { return i.id == id; }))
        return fake_ec2_error(400, "InvalidInstanceID.NotFound", fmt::format("The instance ID '{}' does not exist", id));
    // A started instance stays "pending" and a stopped one is "stopped" at once; nothing here
    // moves them further, so a test does that through with(). Terminated instances stay in the
    // list and can still be described.
    const std::string to = action == "StartInstances" ? "pending" : action == "StopInstances" ? "stopped" : "terminated";
    for (auto& i : w.instances)
      if (in(ids, i.id)) i.state = to;
    return ok_xml(action, "<instancesSet></instancesSet>");
  }
  if (action == "DescribeSubnets") {
    const auto ids = numbered(p, "SubnetId");
    std::vector<std::string> found;
    for (const auto& s : w.subnets) {
      // Unlike for instances, ids and filters apply together, and an unknown id merely finds
      // nothing.
      if (!ids.empty() && !in(ids, s.id)) continue;
      if (!tags_match(s.tags, f)) continue;
      // The flag is compared as the text "true" or "false", the way the filter value arrives.
      if (f.contains("default-for-az") && !in(f.at("default-for-az"), s.default_for_az ? "true" : "false")) continue;
      found.push_back(el("subnetId", s.id) + el("availabilityZone", s.zone) + el("vpcId", s.vpc) +
                      el("defaultForAz", s.default_for_az ? "true" : "false") + tag_set(s.tags));
    }
    return ok_xml(action, paged(found, p, w.page_size, "subnetSet"));
  }
  if (action == "DescribeSecurityGroups") {
    std::vector<std::string> found;
    for (const auto& g : w.groups) {
      if (f.contains("vpc-id") && !in(f.at("vpc-id"), g.vpc)) continue;
      if (!tags_match(g.tags, f)) continue;
      std::vector<std::string> ranges;
      // All ranges of a group share a single tcp permission for port 22. A group without ranges
      // has no permission entry at all.
      for (const auto& c : g.ssh_cidrs) ranges.push_back(el("cidrIp", c) + el("description", "halvorix-daemon"));
      std::string perms;
      if (!ranges.empty())
        perms = items({el("ipProtocol", "tcp") + el("fromPort", "22") + el("toPort", "22") + "<ipRanges>" +
                       items(ranges) + "</ipRanges>"});
      found.push_back(el("groupId", g.id) + el("groupName", g.name) + el("vpcId", g.vpc) + "<ipPermissions>" + perms +
                      "</ipPermissions>" + tag_set(g.tags));
    }
    return ok_xml(action, paged(found, p, w.page_size, "securityGroupInfo"));
  }
  if (action == "CreateSecurityGroup") {
    const std::string name = get(p, "GroupName");
    const std::string vpc = get(p, "VpcId");
    // A name has to be unique within its VPC only; the same name in another VPC is accepted.
    for (const auto& g : w.groups)
      if (g.name == name && g.vpc == vpc)
        return fake_ec2_error(400, "InvalidGroup.Duplicate", fmt::format("The security group '{}' already exists", name));
    FakeEc2Group g{fmt::format("sg-{:017x}", w.next_id++), name, vpc, spec_tags(p, "security-group"), {}};
    w.groups.push_back(g);
    return ok_xml(action, el("return", "true") + el("groupId", g.id));
  }
  if (action == "AuthorizeSecurityGroupIngress" || action == "RevokeSecurityGroupIngress") {
    const std::string id = get(p, "GroupId");
    // One range a call is read. The protocol and ports sent along are not looked at, as the world
    // keeps nothing but SSH ranges.
    const std::string cidr = get(p, "IpPermissions.1.IpRanges.1.CidrIp");
    for (auto& g : w.groups)
      if (g.id == id) {
        const bool has = in(g.ssh_cidrs, cidr);
        // The first letter tells Authorize from Revoke, the two names that reach this branch.
        if (action[0] == 'A') {
          if (has) return fake_ec2_error(400, "InvalidPermission.Duplicate", "the specified rule already exists");
          g.ssh_cidrs.push_back(cidr);
        } else {
          if (!has) return fake_ec2_error(400, "InvalidPermission.NotFound", "the specified rule does not exist");
          // The check above guarantees that the range is found, so erase() gets a valid position.
          g.ssh_cidrs.erase(std::find(g.ssh_cidrs.begin(), g.ssh_cidrs.end(), cidr));
        }
        return ok_xml(action, el("return", "true"));
      }
    return fake_ec2_error(400, "InvalidGroup.NotFound", fmt::format("The security group '{}' does not exist", id));
  }
  if (action == "ImportKeyPair") {
    const std::string name = get(p, "KeyName");
    // A name in use is refused, so an import never replaces a stored key.
    if (w.key_pairs.contains(name))
      return fake_ec2_error(400, "InvalidKeyPair.Duplicate", fmt::format("The keypair '{}' already exists.", name));
    w.key_pairs[name] = {get(p, "PublicKeyMaterial"), spec_tags(p, "key-pair")};
    return ok_xml(action, el("keyName", name) + el("keyPairId", fmt::format("key-{:017x}", w.next_id++)));
  }
  if (action == "DescribeKeyPairs") {
    std::vector<std::string> found;
    // Only names asked for are described: a call without any gets an empty set, not the whole
    // list.
    for (const auto& name : numbered(p, "KeyName")) {
      if (!w.key_pairs.contains(name))
        return fake_ec2_error(400, "InvalidKeyPair.NotFound", fmt::format("The key pair '{}' does not exist", name));
      found.push_back(el("keyName", name));
    }
    return ok_xml(action, "<keySet>" + items(found) + "</keySet>");
  }
  if (action == "DescribeInstanceTypes") {
    const auto names = numbered(p, "InstanceType");
    std::vector<std::string> found;
    for (const auto& [name, size] : w.instance_types) {
      if (!names.empty() && !in(names, name)) continue;
      // With both names and a filter, a type must satisfy both. One matching pattern among the
      // filter's values is enough.
      if (f.contains("instance-type") &&
          std::none_of(f.at("instance-type").begin(), f.at("instance-type").end(),
                       [&](const std::string& v) { return glob(v, name); }))
        continue;
      found.push_back(el("instanceType", name) + "<vCpuInfo>" + el("defaultVCpus", std::to_string(size.first)) +
                      "</vCpuInfo><memoryInfo>" + el("sizeInMiB", std::to_string(size.second)) + "</memoryInfo>");
    }
    // Checked against the whole world, not against the page, so a type that exists but was
    // filtered out is no error.
    for (const auto& name : names)
      if (!w.instance_types.contains(name))
        return fake_ec2_error(400, "InvalidInstanceType", fmt::format("The following supplied instance types do not exist: [{}]", name));
    return ok_xml(action, paged(found, p, w.page_size, "instanceTypeSet"));
  }
  if (action == "DescribeSpotPriceHistory") {
    const auto types = numbered(p, "InstanceType");
    // A start time like "2026-01-01T00:00:00Z" has 20 characters; the length is checked, not the
    // content.
    if (get(p, "ProductDescription.1") != "Linux/UNIX" || get(p, "StartTime").size() != 20)
      return fake_ec2_error(400, "InvalidParameterValue", "product or start time");
    std::vector<std::string> found;
    // The region is matched as the beginning of the zone, so "us-east-1" takes "us-east-1a". The
    // start time does not narrow the list, and all entries carry the same timestamp.
    for (const auto& s : w.spot_history)
      if ((types.empty() || in(types, s.type)) && s.zone.starts_with(region))
        found.push_back(el("instanceType", s.type) + el("productDescription", "Linux/UNIX") + el("spotPrice", s.price) +
                        el("timestamp", "2027-01-01T00:00:00.000Z") + el("availabilityZone", s.zone));
    return ok_xml(action, paged(found, p, w.page_size, "spotPriceHistorySet"));
  }
  return fake_ec2_error(400, "InvalidAction", fmt::format("The action {} is not valid for this web service.", action));
}

// Gives the value of the first TERM_MATCH filter on the field, or an empty text, which then finds
// no price under the composed keys.
std::string filter_value(const nlohmann::json& body, const std::string& field) {
  if (body.contains("Filters") && body["Filters"].is_array())
    for (const auto& f : body["Filters"])
      if (f.value("Field", "") == field && f.value("Type", "") == "TERM_MATCH") return f.value("Value", "");
  return {};
}

// Gives serialized text, because PriceList is an array of JSON strings, each of which the client
// parses again.
std::string price_entry(const std::string& usage, const std::string& usd) {
  nlohmann::json entry = {
      {"product", {{"attributes", {{"usagetype", usage}}}}},
      {"terms",
       {{"OnDemand",
         {{"TERM1.JRTCKXETXF", {{"priceDimensions", {{"TERM1.JRTCKXETXF.6YS6EN2CT7", {{"unit", "Hrs"}, {"pricePerUnit", {{"USD", usd}}}}}}}}}}}}}};
  return entry.dump();
}

// Carries out one call of the JSON services. `region` comes from the signature's scope, so it is
// the region the client signed for, whereas the region being priced comes from the body.
FakeEc2Answer json_action(FakeEc2World& w, const std::string& region, const std::string& target,
                          const std::string& raw) {
  const nlohmann::json body = nlohmann::json::parse(raw, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return json_error(400, "SerializationException", "the body is not a JSON object");
  const std::string op = target.substr(target.find('.') + 1);
  auto answer = [](const nlohmann::json& j) {
    return FakeEc2Answer{200, j.dump(), {{"content-type", "application/x-amz-json-1.1"}}};
  };
  if (target == "AWSPriceListService.GetProducts") {
    if (region != "us-east-1") return json_error(400, "InvalidParameterException", "Pricing is asked in us-east-1");
    const std::string where = filter_value(body, "regionCode");
    nlohmann::json list = nlohmann::json::array();
    const std::string family = filter_value(body, "productFamily");
    if (body.value("ServiceCode", "") == "AmazonVPC" && family == "VPC Public IPv4 Address") {
      // Two entries come back, one of them free, so a client has to choose by usage type and
      // cannot just take the first price.
      if (auto it = w.address.find(where); it != w.address.end()) {
        list.push_back(price_entry("PublicIPv4:IdleAddress", "0.0"));
        list.push_back(price_entry("PublicIPv4:InUseAddress", it->second));
      }
    } else if (family == "Storage") {
      // Prices are keyed as "gp3@eu-west-1", and instance prices below in the same way, as
      // "c7g.large@eu-west-1".
      if (auto it = w.storage.find(filter_value(body, "volumeApiName") + "@" + where); it != w.storage.end())
        list.push_back(price_entry("EBS:VolumeUsage.gp3", it->second));
    } else if (auto it = w.on_demand.find(filter_value(body, "instanceType") + "@" + where); it != w.on_demand.end()) {
      list.push_back(price_entry("BoxUsage", it->second));
    }
    // An unknown product is no error: it gets status 200 and an empty list.
    return answer({{"FormatVersion", "aws_v1"}, {"PriceList", list}});
  }
  if (target == "ServiceQuotasV20190624.GetServiceQuota") {
    const std::string code = body.value("QuotaCode", "");
    // Quotas are kept by region and code joined with "|", so a quota set for one region is missing
    // in the others.
    auto it = w.quotas.find(region + "|" + code);
    if (body.value("ServiceCode", "") != "ec2" || it == w.quotas.end())
      return json_error(400, "NoSuchResourceException", fmt::format("The request failed because the specified quota {} does not exist.", code));
    return answer({{"Quota", {{"ServiceCode", "ec2"}, {"QuotaCode", code}, {"Value", it->second}, {"Unit", "None"}}}});
  }
  if (target == "AWSInsightsIndexService.GetCostAndUsage") {
    if (region != "us-east-1") return json_error(400, "ValidationException", "Cost Explorer is asked in us-east-1");
    const std::string start = body["TimePeriod"].value("Start", "");
    const std::string end = body["TimePeriod"].value("End", "");
    // Gathers the costs by day and sorts them, as pages are made of days. Days without costs do
    // not appear.
    std::map<std::string, std::pair<nlohmann::json, bool>> days;
    for (const auto& c : w.costs)
      if (c.day >= start && c.day < end) {
        auto& [groups, estimated] = days[c.day];
        // A day seen for the first time starts with a null value, which must become an array
        // before groups are added.
        if (groups.is_null()) groups = nlohmann::json::array();
        groups.push_back({{"Keys", nlohmann::json::array({c.usage_type})},
                          {"Metrics", {{"UnblendedCost", {{"Amount", c.amount}, {"Unit", "USD"}}}}}});
        // One estimated cost marks the whole day as estimated.
        estimated = estimated || c.estimated;
      }
    std::vector<nlohmann::json> all;
    for (auto& [day, g] : days)
      all.push_back({{"TimePeriod", {{"Start", day}}}, {"Groups", g.first}, {"Estimated", g.second}});
    size_t from = 0;
    // The token is an index into the days, in the manner of paged(); text that is not a number
    // throws, and serve() turns that into a 400.
    if (body.contains("NextPageToken")) from = std::stoul(body["NextPageToken"].get<std::string>());
    const size_t to = std::min(all.size(), from + std::max<size_t>(w.page_size, 1));
    nlohmann::json out = {{"ResultsByTime", nlohmann::json::array()}};
    for (size_t i = from; i < to; ++i) out["ResultsByTime"].push_back(all[i]);
    if (to < all.size()) out["NextPageToken"] = std::to_string(to);
    return answer(out);
  }
  return json_error(400, "UnknownOperationException", fmt::format("the operation {} is unknown", op));
}

}  // namespace detail_fake_ec2

// Keeps parameters in order and repeated names apart. Pairs are split before decoding, so an
// encoded "&" stays in its value: "a=1%262&b" gives ("a", "1&2") and ("b", "").
FakeEc2Params fake_ec2_form(const std::string& body) {
  auto decode = [](std::string_view t) {
    std::string out;
    for (size_t i = 0; i < t.size(); ++i) {
      // An escape needs two characters after the percent sign; one cut off at the end is kept as
      // it is. Characters that are not hex make stoi throw, which ends as a 400 in serve().
      if (t[i] == '%' && i + 2 < t.size()) {
        out += static_cast<char>(std::stoi(std::string(t.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else if (t[i] == '+') {
        out += ' ';
      } else {
        out += t[i];
      }
    }
    return out;
  };
  FakeEc2Params out;
  std::string_view rest = body;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const size_t eq = pair.find('=');
    out.emplace_back(decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// `inner` goes in unescaped, so it must be well-formed XML already.
std::string fake_ec2_xml(const std::string& action, const std::string& inner) {
  return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<{0}Response "
                     "xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>fake-request</requestId>{1}"
                     "</{0}Response>",
                     action, inner);
}

// Code and message are escaped here, so callers may pass text taken from a request.
FakeEc2Answer fake_ec2_error(int status, const std::string& code, const std::string& message) {
  return {status,
          fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Errors><Error><Code>{}</Code><Message>{}"
                      "</Message></Error></Errors><RequestID>fake-request</RequestID></Response>",
                      detail_fake_ec2::esc(code), detail_fake_ec2::esc(message)),
          {{"content-type", "text/xml;charset=UTF-8"}}};
}

// What the accept thread, the connection threads and the tests share. `lock` guards the answers,
// log, world, fleet and responder, `conns_lock` the threads and descriptors. The acceptor is built
// from `ioc` and so must be declared after it.
struct FakeEc2::State {
  using tcp = boost::asio::ip::tcp;
  std::string key_id = "AKIDFAKEEC2";
  std::string secret = "fake/ec2+secret";
  uint16_t port = 0;
  mutable std::mutex lock;
  std::deque<std::tuple<int, std::string, std::map<std::string, std::string>>> answers;
  std::vector<FakeEc2Request> log;
  FakeEc2World world;
  std::shared_ptr<FakeEc2InstanceHook> fleet;
  FakeEc2::Responder responder;
  boost::asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::atomic<bool> stopping{false};
  std::thread accept_thread;
  std::mutex conns_lock;
  std::vector<std::thread> conns;
  // Descriptors of open connections, kept so that the destructor can wake threads blocked in a
  // read.
  std::set<int> fds;

  // The answer to one request; the caller holds `lock`.
  FakeEc2Answer respond(const FakeEc2Request& r, const std::string& method) {
    using namespace detail_fake_ec2;
    auto header = [&](const std::string& n) {
      auto it = r.headers.find(n);
      return it == r.headers.end() ? std::string() : it->second;
    };
    // The header decides the protocol, and with it the shape of every refusal up to the signature
    // check.
    const bool json = !header("x-amz-target").empty();
    const std::string auth = header("authorization");
    const std::string credential = part(auth, "Credential");
    if (!credential.starts_with(key_id + "/")) {
      if (json) return json_error(400, "UnrecognizedClientException", "The security token included in the request is invalid.");
      return fake_ec2_error(401, "AuthFailure", "AWS was not able to validate the provided access credentials");
    }
    if (!r.signed_right) {
      const std::string said =
          "The request signature we calculated does not match the signature you provided. Check your AWS Secret "
          "Access Key and signing method. Consult the service documentation for details.";
      if (json) return json_error(403, "InvalidSignatureException", said);
      return fake_ec2_error(403, "SignatureDoesNotMatch", said);
    }
    // Queued answers go out in order, one a request, and only to requests with a valid signature.
    // They come before the checks of method, version and action, so any signed request uses one
    // up.
    if (!answers.empty()) {
      auto [status, body, extra] = answers.front();
      answers.pop_front();
      return {status, body, extra};
    }
    // The scope's region: Credential=<id>/<day>/<region>/<service>/aws4_request.
    std::vector<std::string> scope;
    for (size_t at = 0;;) {
      const size_t slash = credential.find('/', at);
      scope.push_back(credential.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    const std::string region = scope.size() > 2 ? scope[2] : "";
    if (method != "POST") return fake_ec2_error(400, "InvalidAction", "only POST is taken");
    if (json) {
      const std::string target = header("x-amz-target");
      const std::string op = target.substr(target.find('.') + 1);
      // Refusals are keyed by the bare operation, such as "GetProducts", without the service's
      // prefix. They last until the world is changed.
      if (auto it = world.refuse.find(op); it != world.refuse.end())
        return json_error(400, it->second.first, it->second.second);
      return json_action(world, region, target, r.body);
    }
    const FakeEc2Params params = fake_ec2_form(r.body);
    const std::string action = get(params, "Action");
    if (get(params, "Version") != "2016-11-15")
      return fake_ec2_error(400, "InvalidParameterValue", "the Version must be 2016-11-15");
    if (auto it = world.refuse.find(action); it != world.refuse.end())
      return fake_ec2_error(400, it->second.first, it->second.second);
    static const std::set<std::string> fleet_actions = {"RunInstances", "DescribeInstances", "CreateTags",
                                                        "StartInstances", "StopInstances", "TerminateInstances"};
    if (fleet && fleet_actions.contains(action))
      if (auto a = fleet->instance_action(region, action, params)) return *a;
    return ec2_action(world, region, action, params);
  }

  // Serves one connection until the client closes it, asks for no keep-alive, or a read or write
  // fails.
  void serve(tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::error_code ec;
    boost::beast::flat_buffer buffer;
    while (!ec) {
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) break;
      FakeEc2Request logged;
      logged.target = std::string(req.target());
      for (const auto& f : req) {
        std::string n(f.name_string());
        // Lookups and the signature check expect lower-case names. The cast avoids passing
        // tolower() a negative value, and of a repeated header the last value stays.
        for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        logged.headers[n] = std::string(f.value());
      }
      logged.body = req.body();
      logged.signed_right = sigv4_signed_right(std::string(req.method_string()), logged.target, logged.headers,
                                               logged.body, key_id, secret);
      std::optional<std::pair<int, std::string>> made;
      if (logged.signed_right) {
        FakeEc2::Responder r;
        {
          // The responder is copied under the lock and called without it, so it may use FakeEc2's
          // methods or block without holding up other connections.
          std::lock_guard g(lock);
          r = responder;
        }
        if (r) made = r(logged);
      }
      FakeEc2Answer out;
      {
        std::lock_guard g(lock);
        // Refused requests are logged as well. The entry is added after the responder has run, so
        // a responder does not find its current request in requests().
        log.push_back(logged);
        try {
          if (made)
            out = {made->first, made->second, {}};
          else
            out = respond(logged, std::string(req.method_string()));
        } catch (const std::exception& e) {
          // A request the fake cannot read is refused, never a dead server.
          out = fake_ec2_error(400, "InvalidParameterValue", e.what());
        }
      }
      const int status = out.status;
      const std::string& body = out.body;
      const auto& extra = out.headers;
      http::response<http::string_body> res{http::status(status), req.version()};
      for (const auto& [n, v] : extra) res.set(n, v);
      res.body() = body;
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so it must come after the body is filled in.
      res.prepare_payload();
      http::write(socket, res, ec);
      if (!req.keep_alive()) break;
    }
  }
};

// The socket is listening before the constructor returns, so url() can be used at once, without
// waiting for the thread.
FakeEc2::FakeEc2() : state_(std::make_unique<State>()) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  State& s = *state_;
  // Port 0 lets the system pick a free port, so several fakes can run side by side; the number is
  // read back after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(ep.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(ep);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  s.accept_thread = std::thread([&s] {
    for (;;) {
      boost::beast::error_code ec;
      tcp::socket socket(s.ioc);
      s.acceptor.accept(socket, ec);
      // Looked at before the error: the destructor's shutdown makes accept() fail, and without
      // this check the loop would go on forever.
      if (s.stopping) break;
      if (ec) continue;
      // Held until the thread is in the list, so a connection that ends at once waits to remove
      // its descriptor until it has been fully entered.
      std::lock_guard g(s.conns_lock);
      // Taken before the socket is moved into the thread, after which this one no longer holds it.
      // Finished threads stay in `conns` until the destructor joins them.
      const int fd = socket.native_handle();
      s.fds.insert(fd);
      s.conns.emplace_back([&s, fd, sock = std::move(socket)]() mutable {
        s.serve(std::move(sock));
        std::lock_guard g2(s.conns_lock);
        s.fds.erase(fd);
      });
    }
  });
}

FakeEc2::~FakeEc2() {
  State& s = *state_;
  // The order matters. The flag is set first, then the shutdown wakes the accept thread, and once
  // that is joined no new connection can be added while the open ones are closed.
  s.stopping = true;
  ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
  if (s.accept_thread.joinable()) s.accept_thread.join();
  std::vector<std::thread> all;
  {
    std::lock_guard g(s.conns_lock);
    for (int fd : s.fds) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock: each takes `conns_lock` as it ends,
    // so joining them while holding it would deadlock.
    all.swap(s.conns);
  }
  for (auto& t : all) t.join();
}

std::string FakeEc2::url() const { return fmt::format("http://127.0.0.1:{}", state_->port); }
std::string FakeEc2::key() const { return state_->key_id + ":" + state_->secret; }
// Queues one answer; repeated calls are used in the order they were made.
void FakeEc2::answer(int status, std::string body, std::map<std::string, std::string> headers) {
  std::lock_guard g(state_->lock);
  state_->answers.emplace_back(status, std::move(body), std::move(headers));
}
// Runs `change` with the lock held, so requests see all of it or none. It must not call other
// methods of this object that take the lock.
void FakeEc2::with(const std::function<void(FakeEc2World&)>& change) {
  std::lock_guard g(state_->lock);
  change(state_->world);
}
// Gives a copy, which later requests do not alter.
FakeEc2World FakeEc2::world() const {
  std::lock_guard g(state_->lock);
  return state_->world;
}
void FakeEc2::set_fleet(std::shared_ptr<FakeEc2InstanceHook> fleet) {
  std::lock_guard g(state_->lock);
  state_->fleet = std::move(fleet);
}
// Applies to requests whose responder has not yet been picked up; an empty one hands the answering
// back to the queue and the world.
void FakeEc2::respond_with(Responder r) {
  std::lock_guard g(state_->lock);
  state_->responder = std::move(r);
}
std::vector<FakeEc2Request> FakeEc2::requests() const {
  std::lock_guard g(state_->lock);
  return state_->log;
}

}  // namespace halvorix::testing
