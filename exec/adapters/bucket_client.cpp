/*
 * Reads and writes single objects of an S3-style bucket over signed HTTP requests. bucket_get and
 * bucket_put both go through sigv4_send, which builds the path, hashes the body, takes the time,
 * has sigv4_authorization sign these and hands the request to the transport. sigv4_send fails only
 * when the transport does; sorting statuses into success, absence and error is left to its two
 * callers. The path, host, hash and time that are signed have to be the ones sent, or the
 * signature does not match.
 */
#include "exec/adapters/bucket_client.hpp"

#include <fmt/core.h>

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "forge/transport.hpp"

namespace halvorix::exec {

namespace detail_bucket_client {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The body is made valid UTF-8 before it is cut, and cut to 300 characters so that a long error
// page does not fill the message.
Error status_error(std::string_view verb, std::string_view key, const BucketAnswer& answer) {
  return Error(fmt::format("r2 {} {}: HTTP {} {}", verb, key, answer.status,
                           core::first_chars(base::utf8_lossy(answer.body), 300)));
}

}  // namespace detail_bucket_client

Result<BucketConfig> parse_bucket_config(std::string_view url, std::string_view key, std::string_view region) {
  std::string_view u = base::trim_unicode_space(url);
  while (u.ends_with('/')) u.remove_suffix(1);
  const size_t scheme_end = u.find("://");
  if (scheme_end == std::string_view::npos) return fail("the bucket url is `https://<host>/<bucket>`");
  const std::string_view scheme = u.substr(0, scheme_end);
  const std::string_view rest = u.substr(scheme_end + 3);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= rest.size())
    return fail("the bucket url names its bucket: `https://<host>/<bucket>`");
  const std::string_view k = base::trim_unicode_space(key);
  // The first colon splits, so a secret may hold colons itself while an access key id cannot.
  const size_t colon = k.find(':');
  if (colon == std::string_view::npos) return fail("the bucket's key is `<access key id>:<secret>`");
  BucketConfig c;
  c.host = std::string(rest.substr(0, slash));
  c.endpoint = fmt::format("{}://{}", scheme, c.host);
  c.bucket = std::string(rest.substr(slash + 1));
  c.access_key_id = std::string(k.substr(0, colon));
  c.secret_access_key = std::string(k.substr(colon + 1));
  c.region = std::string(region);
  return c;
}

Result<std::optional<std::string>> bucket_get(const BucketConfig& bucket, std::string_view key) {
  HX_ASSIGN(BucketAnswer answer, sigv4_send(bucket, "GET", key, std::nullopt, {}));
  // A 404 is a result, not an error: nullopt tells an absent object from an empty one, which is an
  // empty string.
  if (answer.status == 404) return std::optional<std::string>();
  if (answer.status >= 200 && answer.status <= 299) return std::optional<std::string>(std::move(answer.body));
  return fail(detail_bucket_client::status_error("get", key, answer));
}

Status bucket_put(const BucketConfig& bucket, std::string_view key, std::string_view body,
                  const BucketHeaders& headers) {
  HX_ASSIGN(BucketAnswer answer, sigv4_send(bucket, "PUT", key, body, headers));
  if (answer.status >= 200 && answer.status <= 299) return ok();
  return fail(detail_bucket_client::status_error("put", key, answer));
}

std::string percent_encode_path(std::string_view key) { return uri_encode(key, true); }
std::string encode_object_key(std::string_view key) { return percent_encode_path(key); }

std::string bucket_request_context(std::string_view method, std::string_view key) {
  return fmt::format("r2 {} {}", detail_bucket_client::lower(method), key);
}

std::string canonical_header_block(const SignedHeaders& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    out += name;
    out += ':';
    out += base::trim_unicode_space(value);
    out += '\n';
  }
  return out;
}

std::string sigv4_authorization(std::string_view method, std::string_view path, const SignedHeaders& signed_headers,
                                std::string_view payload_hash, std::string_view amz_time,
                                std::string_view access_key_id, std::string_view secret_access_key,
                                std::string_view region, std::string_view service) {
  std::string names;
  for (const auto& [name, value] : signed_headers) names += fmt::format("{}{}", names.empty() ? "" : ";", name);
  // The empty line after the path stands for the query string, which is left empty here. The
  // header block ends with its own line feed, so the one that follows it makes the blank line the
  // signature format wants before the names.
  const std::string canonical = fmt::format("{}\n{}\n\n{}\n{}\n{}", method, path, canonical_header_block(signed_headers),
                                            names, payload_hash);
  // `20250102T030405Z` gives the day `20250102`, which must be the same in the scope and in the
  // signing key.
  const std::string_view day = amz_time.substr(0, 8);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", day, region, service);
  const std::string to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_time, scope, base::sha256_hex(canonical));
  const std::string signature =
      base::lower_hex(hmac_sha256(sigv4_signing_key(secret_access_key, day, region, service), to_sign));
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", access_key_id, scope, names,
                     signature);
}

Result<BucketAnswer> sigv4_send(const BucketConfig& bucket, std::string_view method, std::string_view key,
                                std::optional<std::string_view> body, const BucketHeaders& headers) {
  // Only the key is percent-encoded; the bucket goes in as written, into the signed path and the
  // url alike.
  const std::string path = fmt::format("/{}/{}", bucket.bucket, encode_object_key(key));
  const std::string payload_hash = base::sha256_hex(body ? *body : std::string_view());
  const std::string when = amz_date(core::now_unix_secs());
  // `host` is signed but not set as a request header below, so it must equal the Host sent for the
  // url; parse_bucket_config builds the endpoint from the same host.
  const SignedHeaders signed_headers = {
      {"host", bucket.host}, {"x-amz-content-sha256", payload_hash}, {"x-amz-date", when}};
  forge::TransportRequest request;
  request.method = std::string(method);
  request.url = bucket.endpoint + path;
  request.headers["x-amz-content-sha256"] = payload_hash;
  request.headers["x-amz-date"] = when;
  request.headers["authorization"] =
      sigv4_authorization(method, path, signed_headers, payload_hash, when, bucket.access_key_id,
                          bucket.secret_access_key, bucket.region, "s3");
  for (const auto& [name, value] : headers) request.headers[name] = value;
  auto sent = forge::execute_http_request(request, body, bucket.ca_pem);
  if (!sent)
    return fail(std::move(sent.error()).context(bucket_request_context(method, key)));
  return BucketAnswer{sent->status, std::move(sent->body)};
}

}  // namespace halvorix::exec
