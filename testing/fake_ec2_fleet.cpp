/*
 * Answers EC2 instance, subnet, security group and key pair calls from memory and writes shell
 * scripts that let this host play the launched machine. The fleet registers a responder with the
 * fake EC2; a request's form body is parsed into fields, its region is read from the signature,
 * and the network actions are tried before the instance ones. An action known to neither gives no
 * answer, which leaves it to the fake. Requests and the test's own calls share one State behind
 * one mutex, so a test can change instances while requests come in. The scripts are separate from
 * that state and meet it only through the address instances report.
 */
#include "testing/fake_ec2_fleet.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <fmt/core.h>

#include "testing/xml_text.hpp"

namespace halvorix::testing {

namespace detail_fake_ec2_fleet {

// Decodes one form name or value: "a%2Fb+c" gives "a/b c". A '%' with fewer than two characters
// after it is kept as it stands.
std::string url_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// This host's git, found on the PATH.
std::string host_git() {
  // The path returned is written into the git wrapper, which must call the real git by its full
  // path: a search of the PATH could find the wrapper again. Empty PATH entries are skipped, and
  // with no executable found the usual place is returned.
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view part = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (part.empty()) continue;
    const std::filesystem::path p = std::filesystem::path(part) / "git";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "/usr/bin/git";
}

// The region of the signing scope: "Credential=<id>/<day>/<region>/ec2/...".
std::string region_of(const FakeEc2Request& r) {
  auto it = r.headers.find("authorization");
  if (it == r.headers.end()) return {};
  const std::string& a = it->second;
  size_t at = a.find("Credential=");
  if (at == std::string::npos) return {};
  // The first '/' ends the key id and the second ends the day, so the region lies between the
  // second and the third. A request without the header or the credential gives an empty region.
  at = a.find('/', at);
  at = a.find('/', at + 1);
  const size_t end = a.find('/', at + 1);
  return a.substr(at + 1, end - at - 1);
}

// The values of "{prefix}.{n}" for n = 1, 2, ... while present.
std::vector<std::string> numbered(const std::map<std::string, std::string>& f, const std::string& prefix) {
  // Counting stops at the first gap: with "SubnetId.1" and "SubnetId.3" just the first value is
  // returned. No "{prefix}.1" gives an empty list, which callers read as "not asked for".
  std::vector<std::string> out;
  for (int n = 1;; ++n) {
    auto it = f.find(fmt::format("{}.{}", prefix, n));
    if (it == f.end()) break;
    out.push_back(it->second);
  }
  return out;
}

// The message is escaped for XML but the code goes in as given, so it must be plain text. The
// caller chooses the HTTP status; those here use 400.
std::string error_xml(const std::string& code, const std::string& said) {
  return fmt::format("<Response><Errors><Error><Code>{}</Code><Message>{}</Message></Error></Errors></Response>",
                     code, xml_escape(said));
}

}  // namespace detail_fake_ec2_fleet

using namespace detail_fake_ec2_fleet;

// Splits on '&' and '=' before decoding, so an encoded "%26" or "%3D" inside a value does not cut
// it. A name without '=' gets an empty value, empty pairs are skipped, and of a repeated name the
// last value stays.
std::map<std::string, std::string> form_fields(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  // The bound is "<=" so that `at` may equal the size, as it does for an empty body or after a
  // final '&'. The last pair sets `amp` to the size and `at` one past it, which ends the loop.
  while (at <= body.size()) {
    size_t amp = body.find('&', at);
    if (amp == std::string::npos) amp = body.size();
    const std::string pair = body.substr(at, amp - at);
    const size_t eq = pair.find('=');
    if (!pair.empty()) out[url_decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1));
    at = amp + 1;
  }
  return out;
}

std::string machine_stand_in(const std::string& dir) {
  namespace fs = std::filesystem;
  const fs::path d = dir, bin = d / "bin";
  fs::create_directories(bin);
  fs::create_directories(d / "root");
  auto put = [](const fs::path& p, const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before it is made executable.
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_all);
  };
  const std::string record = fmt::format("echo \"$(basename \"$0\") $*\" >> '{}'\n", (d / "tools.log").string());
  put(bin / "sudo",
      "#!/bin/sh\nwhile :; do case \"$1\" in -n) shift;; -u) shift 2;; --) shift; break;; *) break;; esac; done\n"
      "exec \"$@\"\n");
  // These record the call and succeed without touching the host's users or file owners.
  for (const char* t : {"useradd", "chown"}) put(bin / t, "#!/bin/sh\n" + record);
  // The metadata service answers its notice paths with the code in the
  // files imds-action and imds-rebalance (404 without them).
  put(bin / "curl", fmt::format("#!/bin/sh\n{1}case \"$*\" in\n"
                                "  *latest/api/token*) echo token;;\n"
                                "  *spot/instance-action*) cat '{0}/imds-action' 2>/dev/null || echo 404;;\n"
                                "  *recommendations/rebalance*) cat '{0}/imds-rebalance' 2>/dev/null || echo 404;;\n"
                                "  *) exit 7;;\nesac\n",
                                d.string(), record));
  // With -C as first argument the answer is 1, iptables' way of saying the rule is not there, so a
  // caller that checks before adding goes on to add. Other calls succeed and leave the host's
  // firewall alone.
  for (const char* t : {"iptables", "ip6tables"})
    put(bin / t, "#!/bin/sh\n" + record + "case \"$1\" in -C) exit 1;; esac\nexit 0\n");
  // The machine is another host: git there refuses a repository outside its
  // folder (the daemon's clone), so the commits reach it only by a push. The
  // checks' own PATH starts at the bin dir of the work dir `dir`/work.
  fs::create_directories(d / "work.bin");
  const std::string git = fmt::format("#!/bin/sh\n"
                               "for a in \"$@\"; do\n"
                               "  case \"$a\" in file://*) p=\"${{a#file://}}\";; /*) p=\"$a\";; *) continue;; esac\n"
                               "  case \"$p\" in '{0}'|'{0}'/*) continue;; esac\n"
                               "  if [ -d \"$p/.git\" ] || [ -f \"$p/HEAD\" ]; then\n"
                               "    echo \"fatal: '$a' does not appear to be a git repository on this machine\" >&2\n"
                               "    exit 128\n"
                               "  fi\n"
                               "done\n"
                               "exec '{1}' \"$@\"\n",
                               d.string(), detail_fake_ec2_fleet::host_git());
  put(bin / "git", git);
  put(d / "work.bin" / "git", git);
  const fs::path ssh = d / "ssh";
  // Skips options up to the destination, dropping -i and -o together with their values: "-i k u@h
  // cmd" leaves "cmd". The pattern "*@" must stand before "*@*", which would match it too; a
  // destination with no host ends with 255, ssh's own error status. The rest is logged to ssh.log
  // and run by bash with the changed environment.
  put(ssh, fmt::format("#!/bin/bash\n"
                       "while [ $# -gt 1 ]; do case \"$1\" in -i|-o) shift 2;; *@) echo \"ssh: no host in $1\" >&2; exit 255;;\n"
                       "  *@*) shift; break;; *) shift;; esac; done\n"
                       "printf '%s\\n' \"$1\" >> '{0}/ssh.log'\n"
                       "export PATH='{0}/bin':\"$PATH\" HALVORIX_DEADMAN_ROOT='{0}/root'\n"
                       "exec bash -c \"$*\"\n",
                       d.string()));
  return ssh.string();
}

// What the fleet holds, guarded by `lock`. It is shared with the responder, which may still be
// called after the fleet object is gone.
struct FakeEc2Fleet::State {
  std::string address;
  mutable std::mutex lock;
  std::map<std::string, FakeInstance> instances;
  // Error codes for coming launches, used first in, first out, one per RunInstances request.
  std::deque<std::string> refusals;
  std::function<void(const FakeInstance&)> on_launch;
  bool running_at_once = true;
  // Source of instance ids. It rises for each RunInstances request that is not refused, also when
  // a repeated client token then gives back an earlier instance.
  uint64_t counter = 0;
  struct Group {
    std::string vpc;
    std::map<std::string, std::string> tags;
    std::vector<std::string> ssh_from;
  };
  std::map<std::string, Group> groups;
  // Entries are "{region}/{name}", so a key imported in one region is not found in another.
  std::set<std::string> key_pairs;

  // Reads the tags of the first TagSpecification up to the first missing number. The map is not
  // const because `f[...]` adds an empty entry for a key sent without a value.
  static std::map<std::string, std::string> spec_tags(std::map<std::string, std::string>& f) {
    std::map<std::string, std::string> tags;
    for (int n = 1;; ++n) {
      auto k = f.find(fmt::format("TagSpecification.1.Tag.{}.Key", n));
      if (k == f.end()) break;
      tags[k->second] = f[fmt::format("TagSpecification.1.Tag.{}.Value", n)];
    }
    return tags;
  }

  // The region's one default subnet, "subnet-a" in VPC "vpc-1".
  std::optional<std::pair<int, std::string>> network_answer(const std::string& action,
                                                             std::map<std::string, std::string>& f,
                                                             const std::string& region) {
    // The subnet carries no tags, so a first filter on the install tag finds nothing. Asking for
    // ids without "subnet-a" gives an empty list rather than an error.
    if (action == "DescribeSubnets") {
      const auto ids = numbered(f, "SubnetId");
      const bool tagged = f["Filter.1.Name"] == "tag:halvorix:install";
      std::string items;
      if (!tagged && (ids.empty() || std::find(ids.begin(), ids.end(), "subnet-a") != ids.end()))
        items = fmt::format("<item><subnetId>subnet-a</subnetId><vpcId>vpc-1</vpcId><availabilityZone>{}a"
                            "</availabilityZone></item>", region);
      return std::pair{200, fmt::format("<DescribeSubnetsResponse><subnetSet>{}</subnetSet></DescribeSubnetsResponse>", items)};
    }
    if (action == "DescribeSecurityGroups") {
      std::string items;
      // Filters are taken by position, not by name: the first must carry the VPC and the second
      // the install tag's value. A group without that tag is not listed.
      for (const auto& [id, g] : groups) {
        if (g.vpc != f["Filter.1.Value.1"]) continue;
        auto t = g.tags.find("halvorix:install");
        if (t == g.tags.end() || t->second != f["Filter.2.Value.1"]) continue;
        std::string v4, v6;
        for (const auto& b : g.ssh_from)
          (b.find(':') == std::string::npos ? v4 : v6) +=
              b.find(':') == std::string::npos ? fmt::format("<item><cidrIp>{}</cidrIp></item>", b)
                                               : fmt::format("<item><cidrIpv6>{}</cidrIpv6></item>", b);
        items += fmt::format("<item><groupId>{}</groupId><ipPermissions><item><fromPort>22</fromPort><ipRanges>{}"
                             "</ipRanges><ipv6Ranges>{}</ipv6Ranges></item></ipPermissions></item>",
                             id, v4, v6);
      }
      return std::pair{200, fmt::format("<DescribeSecurityGroupsResponse><securityGroupInfo>{}</securityGroupInfo>"
                                        "</DescribeSecurityGroupsResponse>", items)};
    }
    if (action == "CreateSecurityGroup") {
      // Numbering by the map's size gives fresh ids because no action here removes a group: the
      // first is "sg-00000001", the next "sg-00000002".
      const std::string id = fmt::format("sg-{:08x}", groups.size() + 1);
      groups[id] = Group{f["VpcId"], spec_tags(f), {}};
      return std::pair{200, fmt::format("<CreateSecurityGroupResponse><groupId>{}</groupId></CreateSecurityGroupResponse>", id)};
    }
    if (action == "AuthorizeSecurityGroupIngress" || action == "RevokeSecurityGroupIngress") {
      auto it = groups.find(f["GroupId"]);
      if (it == groups.end()) return std::pair{400, error_xml("InvalidGroup.NotFound", "no such group")};
      // One block is read per request, the IPv4 one if present, else the IPv6 one. Both are kept
      // in one list and told apart by ':' when described.
      std::string block = f.contains("IpPermissions.1.IpRanges.1.CidrIp") ? f["IpPermissions.1.IpRanges.1.CidrIp"]
                                                                          : f["IpPermissions.1.Ipv6Ranges.1.CidrIpv6"];
      auto& v = it->second.ssh_from;
      if (action[0] == 'A') v.push_back(block);
      else v.erase(std::remove(v.begin(), v.end(), block), v.end());
      return std::pair{200, fmt::format("<{0}Response><return>true</return></{0}Response>", action)};
    }
    if (action == "DescribeKeyPairs") {
      const std::string name = f["KeyName.1"];
      if (!key_pairs.contains(region + "/" + name))
        return std::pair{400, error_xml("InvalidKeyPair.NotFound", "The key pair does not exist")};
      return std::pair{200, fmt::format("<DescribeKeyPairsResponse><keySet><item><keyName>{}</keyName></item></keySet>"
                                        "</DescribeKeyPairsResponse>", name)};
    }
    if (action == "ImportKeyPair") {
      key_pairs.insert(region + "/" + f["KeyName"]);
      return std::pair{200, "<ImportKeyPairResponse><keyName>x</keyName></ImportKeyPairResponse>"};
    }
    // Not a network action: `answer` goes on to the instance actions.
    return std::nullopt;
  }

  // Builds the item shared by the launch and describe answers. The caller must hold the lock when
  // the instance lives in the map.
  std::string instance_xml(const FakeInstance& i) const {
    std::string tags;
    for (const auto& [k, v] : i.tags)
      tags += fmt::format("<item><key>{}</key><value>{}</value></item>", xml_escape(k), xml_escape(v));
    // The private address appears just while the instance is pending or running. It is the fleet's
    // one address, the same for each instance.
    const bool up = i.state == "running" || i.state == "pending";
    return fmt::format(
        "<item><instanceId>{}</instanceId><instanceType>{}</instanceType><placement><availabilityZone>{}"
        "</availabilityZone></placement><subnetId>{}</subnetId><instanceState><name>{}</name></instanceState>"
        "{}{}{}<tagSet>{}</tagSet></item>",
        i.id, i.instance_type, i.zone, i.subnet, i.state,
        i.state_reason.empty() ? std::string() : fmt::format("<stateReason><code>{}</code></stateReason>", xml_escape(i.state_reason)),
        up ? fmt::format("<privateIpAddress>{}</privateIpAddress>", address) : "",
        i.spot ? "<instanceLifecycle>spot</instanceLifecycle>" : "", tags);
  }

  // Answers one request with a status and a body, or none for an unknown action. `f` is a copy of
  // the fields, as lookups with `[]` may add empty entries to it.
  std::optional<std::pair<int, std::string>> answer(const FakeEc2Request& r) {
    auto f = form_fields(r.body);
    const std::string action = f["Action"];
    const std::string region = region_of(r);
    // A unique_lock rather than a lock_guard, because the launch path must let go of it before
    // calling the test's hook.
    std::unique_lock g(lock);
    if (auto n = network_answer(action, f, region)) return n;
    if (action == "RunInstances") {
      // Refusals come before anything is counted or stored, so a refused launch leaves no instance
      // and uses up no id.
      if (!refusals.empty()) {
        std::string code = refusals.front();
        refusals.pop_front();
        return std::pair{400, error_xml(code, "refused by the test")};
      }
      FakeInstance i;
      i.id = fmt::format("i-{:017x}", ++counter);
      i.region = region;
      i.instance_type = f["InstanceType"];
      i.subnet = f["SubnetId"];
      i.zone = region + "a";
      i.client_token = f["ClientToken"];
      i.spot = f.contains("InstanceMarketOptions.MarketType");
      i.state = running_at_once ? "running" : "pending";
      for (int n = 1;; ++n) {
        auto k = f.find(fmt::format("TagSpecification.1.Tag.{}.Key", n));
        if (k == f.end()) break;
        i.tags[k->second] = f[fmt::format("TagSpecification.1.Tag.{}.Value", n)];
      }
      // The same client token gives back the same instance.
      for (const auto& [id, other] : instances)
        if (!i.client_token.empty() && other.client_token == i.client_token)
          return std::pair{200, fmt::format("<RunInstancesResponse><instancesSet>{}</instancesSet></RunInstancesResponse>",
                                            instance_xml(other))};
      // Stored only after the token search, which would otherwise find the new instance itself. An
      // empty token matches nothing, so launches without one are always new.
      instances[i.id] = i;
      // The hook is copied and the XML made while the lock is held; then the lock is released,
      // because the hook may call the fleet's methods, which take the same non-recursive mutex.
      // The answer therefore shows the state at launch even if the hook changes it.
      auto hook = on_launch;
      const std::string xml = instance_xml(i);
      g.unlock();
      if (hook) hook(i);
      return std::pair{200, fmt::format("<RunInstancesResponse><instancesSet>{}</instancesSet></RunInstancesResponse>", xml)};
    }
    if (action == "DescribeInstances") {
      const auto ids = numbered(f, "InstanceId");
      // Each filter is a name with its accepted values: an instance must match every filter here,
      // by any one of that filter's values.
      std::vector<std::pair<std::string, std::vector<std::string>>> filters;
      for (int n = 1;; ++n) {
        auto name = f.find(fmt::format("Filter.{}.Name", n));
        if (name == f.end()) break;
        filters.emplace_back(name->second, numbered(f, fmt::format("Filter.{}.Value", n)));
      }
      std::string items;
      for (const auto& [id, i] : instances) {
        if (i.region != region) continue;
        if (!ids.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
        bool ok = true;
        for (const auto& [name, values] : filters) {
          // Instance state and tags are the names understood. A missing tag fails the filter,
          // while a filter with another name is passed over and does not narrow the list.
          std::string have;
          if (name == "instance-state-name") have = i.state;
          else if (name.starts_with("tag:")) {
            auto t = i.tags.find(name.substr(4));
            if (t == i.tags.end()) { ok = false; break; }
            have = t->second;
          } else continue;
          if (std::find(values.begin(), values.end(), have) == values.end()) ok = false;
        }
        if (!ok) continue;
        // A plain listing leaves out terminated instances; asking by id or with a filter can still
        // return them, so a caller can see that an instance has ended. Unknown ids are simply
        // absent from the answer.
        if (ids.empty() && filters.empty() && i.state == "terminated") continue;
        items += instance_xml(i);
      }
      return std::pair{200, fmt::format("<DescribeInstancesResponse><reservationSet><item><instancesSet>{}"
                                        "</instancesSet></item></reservationSet></DescribeInstancesResponse>",
                                        items)};
    }
    if (action == "CreateTags") {
      const auto ids = numbered(f, "ResourceId");
      for (const auto& id : ids) {
        auto it = instances.find(id);
        // Unknown ids are skipped and the call still succeeds. A tag key already there gets the
        // new value.
        if (it == instances.end()) continue;
        for (int n = 1;; ++n) {
          auto k = f.find(fmt::format("Tag.{}.Key", n));
          if (k == f.end()) break;
          it->second.tags[k->second] = f[fmt::format("Tag.{}.Value", n)];
        }
      }
      return std::pair{200, "<CreateTagsResponse><return>true</return></CreateTagsResponse>"};
    }
    if (action == "StopInstances" || action == "StartInstances" || action == "TerminateInstances") {
      // The change is immediate, with no "stopping" or "shutting-down" in between; a test that
      // needs such a state sets it with `set_state`.
      const std::string to = action == "StopInstances" ? "stopped" : action == "StartInstances" ? "running" : "terminated";
      std::string items;
      for (const auto& id : numbered(f, "InstanceId")) {
        auto it = instances.find(id);
        // Termination is final for these actions: a terminated instance is answered like an
        // unknown one, even when terminated again.
        if (it == instances.end() || it->second.state == "terminated")
          return std::pair{400, error_xml("InvalidInstanceID.NotFound", fmt::format("The instance ID '{}' does not exist", id))};
        // Written before the state changes, since it reports the old state as previousState.
        items += fmt::format("<item><instanceId>{}</instanceId><previousState><name>{}</name></previousState>"
                             "<currentState><name>{}</name></currentState></item>",
                             id, it->second.state, to);
        it->second.state = to;
      }
      return std::pair{200, fmt::format("<{0}Response><instancesSet>{1}</instancesSet></{0}Response>", action, items)};
    }
    return std::nullopt;
  }
};

FakeEc2Fleet::FakeEc2Fleet(FakeEc2& ec2, std::string address) : state_(std::make_shared<State>()) {
  state_->address = std::move(address);
  // The responder holds a weak pointer, so it does not keep the state alive once the fleet is
  // gone; it then gives no answer. While a request is being answered, the locked pointer keeps the
  // state in place.
  std::weak_ptr<State> weak = state_;
  ec2.respond_with([weak](const FakeEc2Request& r) -> std::optional<std::pair<int, std::string>> {
    if (auto s = weak.lock()) return s->answer(r);
    return std::nullopt;
  });
}
FakeEc2Fleet::~FakeEc2Fleet() = default;

// Counts what is not terminated, so stopped and pending instances count too.
size_t FakeEc2Fleet::live_count() const {
  std::lock_guard g(state_->lock);
  size_t n = 0;
  for (const auto& [id, i] : state_->instances) n += i.state != "terminated";
  return n;
}
// Copies, in id order. Ids are zero-padded hex of a rising counter, so this is also launch order.
std::vector<FakeInstance> FakeEc2Fleet::instances() const {
  std::lock_guard g(state_->lock);
  std::vector<FakeInstance> out;
  for (const auto& [id, i] : state_->instances) out.push_back(i);
  return out;
}
std::optional<FakeInstance> FakeEc2Fleet::instance(const std::string& id) const {
  std::lock_guard g(state_->lock);
  auto it = state_->instances.find(id);
  if (it == state_->instances.end()) return std::nullopt;
  return it->second;
}
// Takes any state text without checking the transition. The reason is replaced too, so an empty
// one clears it; an unknown id is ignored.
void FakeEc2Fleet::set_state(const std::string& id, const std::string& state, const std::string& reason) {
  std::lock_guard g(state_->lock);
  if (auto it = state_->instances.find(id); it != state_->instances.end()) {
    it->second.state = state;
    it->second.state_reason = reason;
  }
}
// Affects later launches: with false they stay "pending" until a test or a StartInstances request
// changes them.
void FakeEc2Fleet::start_running(bool on) {
  std::lock_guard g(state_->lock);
  state_->running_at_once = on;
}
// Calls add up: two calls refuse the next two launches, in that order.
void FakeEc2Fleet::refuse_next_launch(const std::string& code) {
  std::lock_guard g(state_->lock);
  state_->refusals.push_back(code);
}
// Replaces the earlier hook; an empty function turns it off. The hook runs on the thread answering
// the launch, before the answer is returned, and not for a repeated client token.
void FakeEc2Fleet::on_launch(std::function<void(const FakeInstance&)> f) {
  std::lock_guard g(state_->lock);
  state_->on_launch = std::move(f);
}
// An unknown group gives an empty list, the same as a group with no blocks.
std::vector<std::string> FakeEc2Fleet::group_ssh_from(const std::string& id) const {
  std::lock_guard g(state_->lock);
  auto it = state_->groups.find(id);
  return it == state_->groups.end() ? std::vector<std::string>{} : it->second.ssh_from;
}
std::vector<std::string> FakeEc2Fleet::group_ids() const {
  std::lock_guard g(state_->lock);
  std::vector<std::string> out;
  for (const auto& [id, grp] : state_->groups) out.push_back(id);
  return out;
}
uint64_t FakeEc2Fleet::launches() const {
  std::lock_guard g(state_->lock);
  return state_->counter;
}

}  // namespace halvorix::testing
