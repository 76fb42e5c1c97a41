#pragma once
// A fake of the EC2 services for tests: plain HTTP on 127.0.0.1 taking the
// signed POSTs of the EC2 Query API and of the JSON services. Every request
// must carry a valid Signature Version 4 (any signed headers; the body's
// digest) made with the fake's key, else it is refused as the services
// refuse it: an unknown key 401 AuthFailure, a bad signature 403
// SignatureDoesNotMatch (XML), or InvalidSignatureException /
// UnrecognizedClientException (JSON, with `x-amzn-ErrorType`).
//
// Scripted answers (a queue of (status, body, headers)) are served first;
// with none queued the fake answers from its state (`world()`): regions,
// subnets, security groups, key pairs, instance types, spot price history,
// instances, Pricing entries, Service Quotas values and Cost Explorer days,
// each with the services' XML or JSON answer and error forms. Lists are
// paged `page_size` items a page through `NextToken`. The instance actions
// can be handed to a `FakeEc2InstanceHook` instead (`set_fleet`).
//
//   testing::FakeEc2 ec2;
//   ec2.answer(200, "<DescribeRegionsResponse>...</DescribeRegionsResponse>");
//   ec2.with([](FakeEc2World& w) { w.quotas["us-east-1|L-1216C47A"] = 64; });
//   endpoint: ec2.url(), key: ec2.key()

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvorix::testing {

struct FakeEc2Request {
  std::string target;  // as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool signed_right = false;
};

struct FakeEc2Answer {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
};

// The decoded form parameters of a Query request, in their order.
using FakeEc2Params = std::vector<std::pair<std::string, std::string>>;

struct FakeEc2Instance {
  std::string id, type, zone, subnet, state = "pending", reason;
  std::string private_ip, public_ip;
  std::map<std::string, std::string> tags;
  bool spot = false;
};
struct FakeEc2Subnet {
  std::string id, zone, vpc;
  bool default_for_az = false;
  std::map<std::string, std::string> tags;
};
struct FakeEc2Group {
  std::string id, name, vpc;
  std::map<std::string, std::string> tags;
  std::vector<std::string> ssh_cidrs;  // port 22
};
struct FakeEc2SpotPrice {
  std::string type, zone;
  std::string price;
};
struct FakeEc2CostDay {
  std::string day;  // YYYY-MM-DD
  std::string usage_type;
  std::string amount;
  bool estimated = false;
};

// What the fake's services hold; tests change it through `with`.
struct FakeEc2World {
  size_t page_size = 1000;
  std::vector<std::string> regions = {"eu-west-1", "us-east-1"};
  std::vector<FakeEc2Subnet> subnets;
  std::vector<FakeEc2Group> groups;
  std::map<std::string, std::pair<std::string, std::map<std::string, std::string>>> key_pairs;  // material, tags
  std::map<std::string, std::pair<uint32_t, uint64_t>> instance_types;  // vCPUs, MiB
  std::vector<FakeEc2SpotPrice> spot_history;  // newest first, as EC2 lists it
  std::vector<FakeEc2Instance> instances;
  // Pricing: "{type}@{region}" on demand, "{volume}@{region}" storage, a
  // region's public IPv4 address: dollars as text.
  std::map<std::string, std::string> on_demand, storage, address;
  std::map<std::string, double> quotas;  // "{region}|{code}"
  std::vector<FakeEc2CostDay> costs;
  // An action (or JSON target's operation) refused with (code, message).
  std::map<std::string, std::pair<std::string, std::string>> refuse;
  uint64_t next_id = 1;
};

// The instance actions of the fake's EC2 (RunInstances, DescribeInstances,
// CreateTags, Start/Stop/TerminateInstances) answered elsewhere: a fleet
// answers with the body and status, or none to leave it to the fake. It is
// called under the fake's lock: it must not call back into the fake.
class FakeEc2InstanceHook {
 public:
  virtual ~FakeEc2InstanceHook() = default;
  virtual std::optional<FakeEc2Answer> instance_action(const std::string& region, const std::string& action,
                                                       const FakeEc2Params& params) = 0;
};

class FakeEc2 {
 public:
  FakeEc2();
  ~FakeEc2();
  FakeEc2(const FakeEc2&) = delete;
  FakeEc2& operator=(const FakeEc2&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  std::string key() const;  // "<access key id>:<secret>"
  void answer(int status, std::string body, std::map<std::string, std::string> headers = {});
  std::vector<FakeEc2Request> requests() const;
  // Changes the world under the fake's lock.
  void with(const std::function<void(FakeEc2World&)>& change);
  FakeEc2World world() const;
  void set_fleet(std::shared_ptr<FakeEc2InstanceHook> fleet);
  // A responder asked first for every rightly signed request, outside the
  // fake's lock (it may block or call back); its answer (status, body)
  // replaces the scripted queue's and the world's when it gives one.
  using Responder = std::function<std::optional<std::pair<int, std::string>>(const FakeEc2Request&)>;
  void respond_with(Responder r);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Whether a request's `authorization` header is the Signature Version 4 the
// secret makes of it (method, path, query, the headers it names, the body's
// digest, or the one `x-amz-content-sha256` declares: that digest, or
// "UNSIGNED-PAYLOAD").
bool sigv4_signed_right(const std::string& method, const std::string& target,
                        const std::map<std::string, std::string>& headers, const std::string& body,
                        const std::string& access_key_id, const std::string& secret);

// The form body's (name, value) pairs, percent-decoded, in order.
FakeEc2Params fake_ec2_form(const std::string& body);
// An EC2 answer document: "<{action}Response xmlns=...><requestId>..</requestId>{inner}</{action}Response>".
std::string fake_ec2_xml(const std::string& action, const std::string& inner);
// An EC2 error document and its status.
FakeEc2Answer fake_ec2_error(int status, const std::string& code, const std::string& message);

}  // namespace halvorix::testing
