#pragma once
// The client of the EC2 services for one region: the EC2 Query API (signed
// form posts with XML answers, paged by `NextToken`) and the JSON services
// (Pricing, Cost Explorer, Service Quotas). Every call is one blocking,
// signed HTTPS POST on the caller's thread; nothing is retried here. A
// failed answer that names an error code is an `Ec2Refused`, whose code
// callers test. Also the shapes of instance types and the count of recent
// launches that the EC2 backend keeps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "exec/adapters/ec2_xml.hpp"

namespace halvorix::exec {

struct Ec2Api {
  std::string region;
  std::string missing_key_text;
  std::optional<std::string> key;       // "<access key id>:<secret>"
  std::optional<std::string> endpoint;  // replaces "https://" and the service's host for every call
};

struct AwsAnswer {
  uint16_t status = 0;
  std::optional<std::string> error_type;  // the x-amzn-errortype header
  std::string body;
};

// A refusal of the EC2 services; reads "{code}: {said}".
struct Ec2Refused {
  std::string code;
  std::string said;
};
const Ec2Refused* ec2_refusal(const Error& e);

using QueryParams = std::vector<std::pair<std::string, std::string>>;
using ExtraHeaders = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kEc2ApiVersion = "2016-11-15";

Result<std::pair<std::string, std::string>> api_key(const Ec2Api& api);
Ec2Api api_for_region(const Ec2Api& api, std::string_view region);
// "{prefix}.{region}.amazonaws.com".
std::string service_host(std::string_view prefix, std::string_view region);

Result<AwsAnswer> signed_post(const Ec2Api& api, std::string_view signing_name, std::string_view host,
                              std::string_view signing_region, const ExtraHeaders& headers, std::string_view body);
Result<XmlElement> ec2_query(const Ec2Api& api, std::string_view action, const QueryParams& params);
Result<std::vector<XmlElement>> ec2_query_pages(const Ec2Api& api, std::string_view action, const QueryParams& params);
Result<nlohmann::json> aws_json_call(const Ec2Api& api, std::string_view signing_name, std::string_view host,
                                     std::string_view signing_region, std::string_view target,
                                     const nlohmann::json& value);

// The pieces of a call, apart so they can be shown and tested.
std::string ec2_form_body(std::string_view action, const QueryParams& params);
// The base URL and the host that is signed: the endpoint (when set) with its
// trailing '/' cut, else "https://" and the host.
std::pair<std::string, std::string> base_and_signed_host(const Ec2Api& api, std::string_view host);
Result<XmlElement> read_ec2_answer(std::string_view action, std::string_view region, const AwsAnswer& answer);
Result<nlohmann::json> read_json_answer(std::string_view target, std::string_view region, const AwsAnswer& answer);

// "2000-02-29T13:05:09Z" and its date alone.
std::string iso_time(uint64_t unix_secs);
std::string iso_day(uint64_t unix_secs);

struct InstanceTypeInfo {
  std::string name;
  uint64_t memory = 0;  // bytes
  uint32_t vcpus = 0;
  friend bool operator==(const InstanceTypeInfo&, const InstanceTypeInfo&) = default;
};
// One `item` of a DescribeInstanceTypes answer; none when its vCPUs or memory do not read.
std::optional<InstanceTypeInfo> instance_type_from_xml(const XmlElement& item);
// Launch times less than an hour old (and those dated in the future).
uint64_t count_last_hour(const std::vector<uint64_t>& launches, uint64_t now);

}  // namespace halvorix::exec
