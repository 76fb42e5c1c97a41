/*
 * Signs HTTP requests with AWS Signature Version 4 and supplies the encoders that go with it.
 * Method, path, query, headers and body hash form the canonical request; its hash joins the time
 * and scope in the string to sign, which is keyed by a chain of HMACs over the secret, day, region
 * and service. The signing steps insert path and query as given, so callers must bring them in
 * canonical form, for instance through uri_encode and sigv4_canonical_query.
 */
#include "exec/remote/sigv4.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "base/digest.hpp"

namespace halvorix::exec {

namespace detail_sigv4 {

bool blank(char c) { return c == ' ' || c == '\t'; }

// Trimmed, each inner run of blanks one blank.
std::string header_value(std::string_view v) {
  std::string out;
  bool gap = false;
  for (char c : v) {
    if (blank(c) || c == '\n' || c == '\r') {
      // A gap counts only once something has been written, which drops leading blanks, and is
      // written only before a further character, which drops trailing ones: "  a   b " gives "a
      // b".
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

}  // namespace detail_sigv4

std::string uri_encode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  // Read as unsigned char so that bytes from 0x80 up do not turn negative: é in UTF-8 becomes
  // %C3%A9. SigV4 wants the hex digits in upper case and a space as %20, not a plus.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
    if (plain) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> query_encoded(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(pairs.size());
  for (const auto& [k, v] : pairs) out.emplace_back(uri_encode(k, false), uri_encode(v, false));
  return out;
}

std::string sigv4_canonical_query(std::vector<std::pair<std::string, std::string>> params) {
  // Encoded before sorting, because SigV4 orders the encoded names and the two orders can differ:
  // "a-" sorts before "a:", but "a%3A" sorts before "a-". Equal names are then ordered by value.
  params = query_encoded(params);
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) out += fmt::format("{}{}={}", out.empty() ? "" : "&", k, v);
  return out;
}

SigV4Headers sigv4_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
  SigV4Headers out;
  for (const auto& [name, value] : headers) {
    std::string n = name;
    for (char& c : n)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string v = detail_sigv4::header_value(value);
    // Names differing only in case fall together, with their values joined in the order given:
    // X-A: 1 and x-a: 2 become x-a with "1,2".
    auto [it, fresh] = out.try_emplace(n, v);
    if (!fresh) it->second += "," + v;
  }
  return out;
}

std::string sigv4_canonical_request(const SigV4Input& in) {
  std::string names;
  std::string lines;
  if (in.headers)
    for (const auto& [name, value] : *in.headers) {
      names += fmt::format("{}{}", names.empty() ? "" : ";", name);
      lines += fmt::format("{}:{}\n", name, value);
    }
  // Each header line brings its own newline, so the one after lines makes the blank line that
  // SigV4 puts before the signed names.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", in.method, in.path, in.query, lines, names, in.payload_hash);
}

std::string sigv4_scope(const SigV4Input& in) {
  return fmt::format("{}/{}/{}/aws4_request", in.amz_time.substr(0, 8), in.region, in.service);
}

std::string sigv4_string_to_sign(const SigV4Input& in) {
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", in.amz_time, sigv4_scope(in),
                     base::sha256_hex(sigv4_canonical_request(in)));
}

std::string sigv4_signing_key(std::string_view secret, std::string_view day, std::string_view region,
                              std::string_view service) {
  // Each raw digest is the key of the next step, so neither the order nor the binary form may
  // change; hex is applied only to the final signature.
  std::string k = hmac_sha256(fmt::format("AWS4{}", secret), day);
  k = hmac_sha256(k, region);
  k = hmac_sha256(k, service);
  return hmac_sha256(k, "aws4_request");
}

std::string sigv4_signature(const SigV4Input& in) {
  // The day is cut from amz_time just as sigv4_scope does it; key and scope must name the same day
  // or the signature will not match.
  const std::string key = sigv4_signing_key(in.secret_access_key, in.amz_time.substr(0, 8), in.region, in.service);
  return base::lower_hex(hmac_sha256(key, sigv4_string_to_sign(in)));
}

std::string sigv4_authorization_header(const SigV4Input& in) {
  std::string names;
  if (in.headers)
    for (const auto& [name, value] : *in.headers) names += fmt::format("{}{}", names.empty() ? "" : ";", name);
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", in.access_key_id,
                     sigv4_scope(in), names, sigv4_signature(in));
}

std::string sigv4_authorization(std::string_view method, std::string_view path, std::string_view query,
                                const SigV4Headers& headers, std::string_view body, std::string_view access_key_id,
                                std::string_view secret_access_key, uint64_t unix_secs, std::string_view region,
                                std::string_view service) {
  const std::string when = amz_date(unix_secs);
  const std::string hash = base::sha256_hex(body);
  SigV4Input in;
  in.method = method;
  in.path = path;
  in.query = query;
  in.headers = &headers;
  in.payload_hash = hash;
  in.amz_time = when;
  in.access_key_id = access_key_id;
  in.secret_access_key = secret_access_key;
  in.region = region;
  in.service = service;
  return sigv4_authorization_header(in);
}

std::string sigv4_authorization(const RequestToSign& r, std::string_view key_id, std::string_view secret,
                                std::string_view region, std::string_view service) {
  // Has to live until the return, because in.headers points at it.
  SigV4Headers trimmed;
  if (r.headers)
    for (const auto& [name, value] : *r.headers) trimmed.emplace(name, detail_sigv4::header_value(value));
  // Only the header values were normalised above; names go in as they stand, so the caller must
  // give them in lower case.
  const std::string hash = base::sha256_hex(r.body);
  SigV4Input in;
  in.method = r.method;
  in.path = r.path;
  in.headers = &trimmed;
  in.payload_hash = hash;
  in.amz_time = r.date_time;
  in.access_key_id = key_id;
  in.secret_access_key = secret;
  in.region = region;
  in.service = service;
  return sigv4_authorization_header(in);
}

std::string to_hex(std::string_view bytes) { return base::lower_hex(bytes); }

std::string form_encode(std::string_view text) { return uri_encode(text, false); }

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut from the top into four 6-bit indexes. The casts keep bytes
    // from 0x80 up from sign-extending over their neighbours.
    const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t left = bytes.size() - i; left > 0) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // Two bytes left give three characters and one "=", a single byte gives two and two: "Ma"
    // becomes "TWE=" and "M" becomes "TQ==".
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  const unsigned char* got =
      EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &len);
  // Failure comes back as an empty string; a real result is 32 raw bytes.
  if (!got) return std::string();
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string amz_date(uint64_t unix_secs) {
  const std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  // Fills the caller's own tm in UTC, so threads share no buffer. Years count from 1900 and months
  // from 0, hence the offsets below: 0 seconds gives 19700101T000000Z.
  gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace halvorix::exec
