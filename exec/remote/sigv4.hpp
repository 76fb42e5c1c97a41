#pragma once
// AWS Signature Version 4 of one request: the canonical request, the string
// to sign, the derived key and the `authorization` header value. Used by the
// bucket clients (service "s3"), the presigned bundle URLs and the EC2
// services client. Pure functions: the caller reads the clock.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorix::exec {

// Every byte but ASCII letters, digits and "-._~" (and '/', when kept) as
// '%' and two upper-case hexadecimal digits.
std::string uri_encode(std::string_view text, bool keep_slash);
// Each key and value percent-encoded for a signed query (nothing kept
// unencoded but letters, digits and "-", ".", "_", "~").
std::vector<std::pair<std::string, std::string>> query_encoded(
    const std::vector<std::pair<std::string, std::string>>& pairs);

// The query as signed: each name and value encoded (no '/' kept), the pairs
// sorted by name, then by value, joined by '&'.
std::string sigv4_canonical_query(std::vector<std::pair<std::string, std::string>> params);

// The headers as signed: names in lower case, values trimmed with inner runs
// of blanks made one, in name order. The same name twice joins its values
// with ','.
using SigV4Headers = std::map<std::string, std::string>;
SigV4Headers sigv4_headers(const std::vector<std::pair<std::string, std::string>>& headers);

struct SigV4Input {
  std::string_view method;
  std::string_view path;   // the canonical URI, already encoded
  std::string_view query;  // the canonical query (sigv4_canonical_query), or empty
  const SigV4Headers* headers = nullptr;  // every one of them is signed
  std::string_view payload_hash;          // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
  std::string_view amz_time;              // "YYYYMMDDTHHMMSSZ"
  std::string_view access_key_id;
  std::string_view secret_access_key;
  std::string_view region;
  std::string_view service;
};

std::string sigv4_canonical_request(const SigV4Input& in);
// "{date}/{region}/{service}/aws4_request".
std::string sigv4_scope(const SigV4Input& in);
std::string sigv4_string_to_sign(const SigV4Input& in);
// The derived key (raw bytes) of a secret for a day, region and service.
std::string sigv4_signing_key(std::string_view secret, std::string_view day, std::string_view region,
                              std::string_view service);
// Lower-case hex.
std::string sigv4_signature(const SigV4Input& in);
// "AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}".
std::string sigv4_authorization_header(const SigV4Input& in);

// The header form of a request with a body: the payload hash is the body's.
std::string sigv4_authorization(std::string_view method, std::string_view path, std::string_view query,
                                const SigV4Headers& headers, std::string_view body, std::string_view access_key_id,
                                std::string_view secret_access_key, uint64_t unix_secs, std::string_view region,
                                std::string_view service);

// One request as the EC2 services client signs it: the header map is both
// what is signed (values trimmed, inner runs of blanks one) and what is
// sent (values as they stand); names already lower-case.
struct RequestToSign {
  std::string_view method;
  std::string_view path;
  const std::map<std::string, std::string>* headers = nullptr;
  std::string_view body;
  std::string_view date_time;  // amz_date
};
// The `authorization` value of a request with an empty canonical query.
std::string sigv4_authorization(const RequestToSign& r, std::string_view key_id, std::string_view secret,
                                std::string_view region, std::string_view service);

// Lower-case hex, two digits a byte.
std::string to_hex(std::string_view bytes);
// `uri_encode` with '/' always encoded: a Query API form name or value.
std::string form_encode(std::string_view text);
// RFC 4648 base64, standard alphabet, padded, no line breaks.
std::string base64_encode(std::string_view bytes);

// HMAC-SHA256, 32 raw bytes (a key longer than 64 bytes is hashed first).
std::string hmac_sha256(std::string_view key, std::string_view data);
// "YYYYMMDDTHHMMSSZ" of whole Unix seconds.
std::string amz_date(uint64_t unix_secs);

}  // namespace halvorix::exec
