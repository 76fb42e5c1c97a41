/*
 * Talks to AWS services over signed HTTP posts, in two forms: form-encoded queries answered in
 * XML, and JSON calls. Both go through signed_post, which returns the answer whatever its HTTP
 * status; read_ec2_answer or read_json_answer then turns it into a document or an error. When the
 * service names an error code, the error carries an Ec2Refused payload, which callers get with
 * ec2_refusal instead of parsing the message. The rest are small converters for times, instance
 * types and launch counts.
 */
#include "exec/adapters/ec2_api.hpp"

#include <charconv>
#include <map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bound/http.hpp"
#include "core/clock.hpp"
#include "exec/remote/brindlow_client.hpp"
#include "exec/remote/sigv4.hpp"

namespace halvorix::exec {

namespace detail_ec2_api {

// The message must be formatted before code and text are moved into the payload; the other way
// round it would be built from emptied strings.
Error refused(std::string code, std::string said) {
  Error e(fmt::format("{}: {}", code, said));
  e.set_payload(Ec2Refused{std::move(code), std::move(said)});
  return e;
}

// An optional '+', then digits only.
template <class T>
std::optional<T> plain_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters and values too large for T both give nothing, never a shortened or wrapped
  // number.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A missing member, one that is not a string, and a value that is not an object all read as empty
// text.
std::string member_text(const nlohmann::json& j, const char* name) {
  if (!j.is_object()) return {};
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace detail_ec2_api

const Ec2Refused* ec2_refusal(const Error& e) { return e.payload_as<Ec2Refused>(); }

// Splits at the first colon into ID and secret, so a secret may itself contain colons. A key
// without a colon or with nothing after it is refused.
Result<std::pair<std::string, std::string>> api_key(const Ec2Api& api) {
  if (!api.key) return fail(api.missing_key_text);
  const size_t colon = api.key->find(':');
  if (colon == std::string::npos || colon + 1 >= api.key->size())
    return fail("it is not an access key ID and its secret");
  return std::pair{api.key->substr(0, colon), api.key->substr(colon + 1)};
}

Ec2Api api_for_region(const Ec2Api& api, std::string_view region) {
  Ec2Api out = api;
  out.region = std::string(region);
  return out;
}

std::string service_host(std::string_view prefix, std::string_view region) {
  return fmt::format("{}.{}.{}", prefix, region, kAwsServiceDomain);
}

// Returns the URL to send to and the host to sign. A custom endpoint on myhost:9000 with the path
// /aws/ keeps /aws in the base, without the last slash, but signs only myhost:9000. The port stays
// because it is part of the Host header.
std::pair<std::string, std::string> base_and_signed_host(const Ec2Api& api, std::string_view host) {
  std::string base = api.endpoint ? *api.endpoint : fmt::format("https://{}", host);
  while (base.ends_with('/')) base.pop_back();
  std::string signed_host = base;
  if (const size_t at = base.find("://"); at != std::string::npos) {
    signed_host = base.substr(at + 3);
    if (const size_t next = signed_host.find("://"); next != std::string::npos) signed_host.resize(next);
  }
  // Only the authority is the host; a path of the endpoint is not.
  if (const size_t slash = signed_host.find('/'); slash != std::string::npos) signed_host.resize(slash);
  return {base, signed_host};
}

Result<AwsAnswer> signed_post(const Ec2Api& api, std::string_view signing_name, std::string_view host,
                              std::string_view signing_region, const ExtraHeaders& headers, std::string_view body) {
  HX_ASSIGN(auto key, api_key(api));
  const auto [base, signed_host] = base_and_signed_host(api, host);
  const uint64_t now = core::now_unix_secs();
  // Taken once and used for both the x-amz-date header and the signature, which must agree to the
  // second.
  const std::string when = amz_date(now);
  // `host` and `x-amz-date` first, then the extra pairs (names lower-cased);
  // a later pair of the same name replaces the value.
  std::map<std::string, std::string> map = {{"host", signed_host}, {"x-amz-date", when}};
  // Signature Version 4 wants header names in lower case and sorted; the map does the sorting, and
  // lower-casing before the insert makes two spellings of a name one entry.
  for (const auto& [name, value] : headers) {
    std::string n = name;
    for (char& c : n)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    map[n] = value;
  }
  const std::string authorization =
      sigv4_authorization(RequestToSign{"POST", "/", &map, body, when}, key.first, key.second, signing_region,
                          signing_name);
  bound::HttpRequest req = bound::http_request(bound::bounded_http_agent(std::chrono::seconds(120)), "POST", base + "/");
  // Sends the other headers with exactly the values that were signed. The authorization header
  // follows on its own, since it holds the signature and can't be part of it.
  for (const auto& [name, value] : map)
    if (name != "host") req.headers.emplace_back(name, value);
  req.headers.emplace_back("authorization", authorization);
  // The body must be the same bytes that were signed above.
  auto sent = bound::bounded_http_request_text(req, body);
  // Only a failed exchange ends here; an HTTP error status is a normal answer at this point and is
  // judged by the reader.
  if (!sent) return fail("{} in {}: {}", signing_name, signing_region, sent.error().to_string());
  AwsAnswer answer;
  answer.status = static_cast<uint16_t>(sent->status);
  answer.error_type = sent->header("x-amzn-errortype");
  answer.body = std::move(sent->body);
  return answer;
}

// Names and values are encoded, so an & or = inside a value can't start a new pair. The action
// goes in as it is and must be a plain word.
std::string ec2_form_body(std::string_view action, const QueryParams& params) {
  std::string body = fmt::format("Action={}&Version={}", action, kEc2ApiVersion);
  for (const auto& [name, value] : params) body += fmt::format("&{}={}", uri_encode(name, false), uri_encode(value, false));
  return body;
}

// On success the body must be XML. Otherwise an error element in it becomes a refusal with code
// and message, each empty if missing, and any other body is quoted, clipped, next to the HTTP
// status.
Result<XmlElement> read_ec2_answer(std::string_view action, std::string_view region, const AwsAnswer& answer) {
  auto xml = parse_xml(answer.body);
  if (answer.status >= 200 && answer.status <= 299) {
    if (!xml) return fail(std::move(xml.error()).context("{} in {}: an answer that is not XML", action, region));
    return std::move(*xml);
  }
  if (xml) {
    const XmlElement* error = xml_find_path(*xml, "Errors/Error");
    // Some answers put the Error element directly below the root, without the Errors list around
    // it.
    if (!error)
      for (const XmlElement& child : xml->children)
        if (child.name == "Error") {
          error = &child;
          break;
        }
    if (error) {
      const XmlElement* code = xml_find_path(*error, "Code");
      const XmlElement* said = xml_find_path(*error, "Message");
      return fail(detail_ec2_api::refused(code ? code->text : "", said ? said->text : ""));
    }
  }
  return fail("{} in {}: HTTP {}: {}", action, region, answer.status, clip_body_400(answer.body));
}

Result<XmlElement> ec2_query(const Ec2Api& api, std::string_view action, const QueryParams& params) {
  HX_ASSIGN(AwsAnswer answer,
            signed_post(api, "ec2", service_host("ec2", api.region), api.region,
                        {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"}},
                        ec2_form_body(action, params)));
  return read_ec2_answer(action, api.region, answer);
}

// Asks for page after page until an answer has no token, or an empty one. A page that fails fails
// the whole call, and the pages read before it are not returned.
Result<std::vector<XmlElement>> ec2_query_pages(const Ec2Api& api, std::string_view action, const QueryParams& params) {
  std::vector<XmlElement> pages;
  std::string token;
  do {
    // A fresh copy for each request, so that the token of the page before is replaced and not sent
    // along with the new one.
    QueryParams copy = params;
    if (!token.empty()) copy.emplace_back("NextToken", token);
    HX_ASSIGN(XmlElement page, ec2_query(api, action, copy));
    // Must be cleared before the search; otherwise a last page without a token would repeat the
    // same request forever.
    token.clear();
    for (const XmlElement& child : page.children)
      if (child.name == "nextToken") {
        token = child.text;
        break;
      }
    pages.push_back(std::move(page));
  } while (!token.empty());
  return pages;
}

Result<nlohmann::json> read_json_answer(std::string_view target, std::string_view region, const AwsAnswer& answer) {
  // The false turns exceptions off: a body that is not JSON gives a discarded value, which the
  // code below tests for.
  const auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
  if (answer.status >= 200 && answer.status <= 299) {
    if (parsed.is_discarded()) return fail("{} in {}: an answer that is not JSON", target, region);
    return parsed;
  }
  // The type in the body wins over the one in the response header, which is used only when the
  // body has none.
  std::string type = parsed.is_discarded() ? std::string() : detail_ec2_api::member_text(parsed, "__type");
  if (type.empty() && answer.error_type) type = *answer.error_type;
  // Reduces the type to its bare code: for aws.demo#NotFound:extra, the cut at the colon leaves
  // aws.demo#NotFound and the cut after the '#' leaves NotFound.
  std::string code = type.substr(0, type.find(':'));
  if (const size_t hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
  if (!code.empty()) {
    std::string said;
    if (!parsed.is_discarded() && parsed.is_object()) {
      // Services spell this member with a small or a capital m; the small one is preferred when
      // both are there.
      const char* name = parsed.contains("message") ? "message" : "Message";
      said = detail_ec2_api::member_text(parsed, name);
    }
    return fail(detail_ec2_api::refused(std::move(code), std::move(said)));
  }
  return fail("{} in {}: HTTP {}: {}", target, region, answer.status, clip_body_400(answer.body));
}

// The signing region is given separately and need not be the region of the api value; it is also
// the one named in errors.
Result<nlohmann::json> aws_json_call(const Ec2Api& api, std::string_view signing_name, std::string_view host,
                                     std::string_view signing_region, std::string_view target,
                                     const nlohmann::json& value) {
  HX_ASSIGN(AwsAnswer answer, signed_post(api, signing_name, host, signing_region,
                                          {{"content-type", "application/x-amz-json-1.1"}, {"x-amz-target", std::string(target)}},
                                          value.dump()));
  return read_json_answer(target, signing_region, answer);
}

std::string iso_time(uint64_t unix_secs) {
  // The request time's text ("YYYYMMDDTHHMMSSZ") with its separators.
  const std::string t = amz_date(unix_secs);
  // The T stands at position 8, so the digits of the time start at 9.
  return fmt::format("{}-{}-{}T{}:{}:{}Z", t.substr(0, 4), t.substr(4, 2), t.substr(6, 2), t.substr(9, 2),
                     t.substr(11, 2), t.substr(13, 2));
}

std::string iso_day(uint64_t unix_secs) { return iso_time(unix_secs).substr(0, 10); }

std::optional<InstanceTypeInfo> instance_type_from_xml(const XmlElement& item) {
  InstanceTypeInfo info;
  if (const XmlElement* name = xml_find_path(item, "instanceType")) info.name = name->text;
  const XmlElement* vcpus = xml_find_path(item, "vCpuInfo/defaultVCpus");
  const XmlElement* mib = xml_find_path(item, "memoryInfo/sizeInMiB");
  // Without both numbers there is no result, but a missing name is let through and stays empty.
  if (!vcpus || !mib) return std::nullopt;
  const auto v = detail_ec2_api::plain_number<uint32_t>(vcpus->text);
  const auto m = detail_ec2_api::plain_number<uint64_t>(mib->text);
  if (!v || !m) return std::nullopt;
  info.vcpus = *v;
  // From MiB to bytes: 2048 becomes 2147483648.
  info.memory = *m * 1048576ull;
  return info;
}

// Counts launches less than 3600 seconds old: 3599 counts, 3600 does not. A time later than now is
// taken as age 0 and counts, because the unsigned subtraction would otherwise wrap to a huge age.
uint64_t count_last_hour(const std::vector<uint64_t>& launches, uint64_t now) {
  uint64_t n = 0;
  for (uint64_t t : launches)
    if ((t > now ? 0 : now - t) < 3600) ++n;
  return n;
}

}  // namespace halvorix::exec
