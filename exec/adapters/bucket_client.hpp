#pragma once
// A small client of an S3-compatible object-storage bucket, addressed
// path-style (endpoint, bucket, key in the request path), every request
// signed with AWS Signature Version 4 for the service "s3": read the
// bucket's settings, get one object, put one object. The release publisher
// keeps its download site in such a bucket.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "exec/remote/sigv4.hpp"

namespace halvorix::exec {

struct BucketConfig {
  std::string endpoint;  // scheme "://" host
  std::string host;      // as written, with its port
  std::string bucket;    // may hold "/": a prefix of every key
  std::string access_key_id;
  std::string secret_access_key;  // only ever used to derive signing keys
  std::string region;
  // The one authority the bucket's certificate must come from (a bucket on
  // an own host); none trusts the system's store. Not part of the url.
  std::optional<std::string> ca_pem;
};

using BucketHeaders = std::vector<std::pair<std::string, std::string>>;

// From the url ("https://<host>/<bucket>[/<prefix>]"), the key text
// ("<access key id>:<secret>", the secret's value) and the region.
Result<BucketConfig> parse_bucket_config(std::string_view url, std::string_view key, std::string_view region);

// The object's bytes, none when the bucket answers 404.
Result<std::optional<std::string>> bucket_get(const BucketConfig& bucket, std::string_view key);
// Stores the object whole; `headers` are sent but not signed.
Status bucket_put(const BucketConfig& bucket, std::string_view key, std::string_view body,
                  const BucketHeaders& headers);

// ---- signing ------------------------------------------------------------------

struct BucketAnswer {
  uint16_t status = 0;
  std::string body;
};

// One signed request; every HTTP status is an answer.
Result<BucketAnswer> sigv4_send(const BucketConfig& bucket, std::string_view method, std::string_view key,
                                std::optional<std::string_view> body, const BucketHeaders& headers);

// The signed headers, ordered by name in byte order: host,
// x-amz-content-sha256, x-amz-date.
using SignedHeaders = std::map<std::string, std::string>;

// For each header in name order: the name as given, ":", the value trimmed
// of white space at both ends (inner white space kept) and a line feed.
std::string canonical_header_block(const SignedHeaders& headers);

// The `authorization` header's value.
std::string sigv4_authorization(std::string_view method, std::string_view path, const SignedHeaders& signed_headers,
                                std::string_view payload_hash, std::string_view amz_time,
                                std::string_view access_key_id, std::string_view secret_access_key,
                                std::string_view region, std::string_view service);

// Every byte but ASCII letters, digits and "-._~/" as "%XX" (upper-case
// hex): the object part of a request path.
std::string percent_encode_path(std::string_view key);
std::string encode_object_key(std::string_view key);

// The context of a request that failed below HTTP: "r2 {method, ASCII
// lower-cased} {key as given}".
std::string bucket_request_context(std::string_view method, std::string_view key);

}  // namespace halvorix::exec
