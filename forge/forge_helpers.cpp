/*
 * Converts, checks and tidies the texts exchanged with a forge, keeping no state between calls, so
 * the functions may be called in any order. The two base64 directions share one character order,
 * held as a table for encoding and as ranges for decoding. Path escaping splits at slashes and
 * hands each piece to the component encoder, and the webhook check recomputes the hex HMAC and
 * compares it with the header's. Timestamps are read from fixed character positions, then shifted
 * by their zone.
 */
#include "forge/forge_helpers.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>

#include "core/clock.hpp"
#include "base/utf8.hpp"

namespace halvorix::forge {

namespace detail_forge_helpers {

// A character's position is its six-bit value: 'A' is 0, 'a' 26, '0' 52. sextet() computes the
// inverse from the same order, so the two must change together.
constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A two-character number: two digits, or a sign and one digit.
std::optional<int64_t> two(std::string_view s) {
  // Reads s[0] and s[1] unchecked, so the slice must hold two characters; "+7" gives 7 and "-3"
  // gives -3.
  if (is_digit(s[0]) && is_digit(s[1])) return (s[0] - '0') * 10 + (s[1] - '0');
  if ((s[0] == '+' || s[0] == '-') && is_digit(s[1])) return s[0] == '-' ? -(s[1] - '0') : (s[1] - '0');
  return std::nullopt;
}

// Needs exactly four characters: four digits, or a sign and three digits, so "-044" gives -44.
std::optional<int64_t> year_of(std::string_view s) {
  if (std::ranges::all_of(s, is_digit)) return (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  if ((s[0] == '+' || s[0] == '-') && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3])) {
    const int64_t v = (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    return s[0] == '-' ? -v : v;
  }
  return std::nullopt;
}

}  // namespace detail_forge_helpers

std::string base64_encode(std::string_view bytes) {
  using detail_forge_helpers::alphabet;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Going through uint8_t keeps a byte of 0x80 or more from being sign-extended over its
    // neighbours. "Man" packs to 0x4D616E, whose sextets 19, 22, 5 and 46 give "TWFu".
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // One byte left fills two sextets, the second padded with four zero bits, so "M" becomes "TQ==";
  // two bytes left fill three, so "Ma" becomes "TWE=".
  if (rest == 1) {
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    if (c == '=') break;
    const int v = detail_forge_helpers::sextet(c);
    if (v < 0) return std::nullopt;
    // Old bits may fall off the top of acc, since at most 12 are ever waiting. For "TQ", 19 and 16
    // make 1232 with 12 bits waiting; shifting right by 4 gives 77, the byte 'M'.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string component_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The hex table is indexed by nibbles, which must come from an unsigned value; the byte 0xC3
    // becomes "%C3".
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  return out;
}

std::string segment_escape(std::string_view text) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t slash = text.find('/', start);
    // After a trailing slash, start equals the size, which substr accepts as an empty last piece,
    // so "a b/" becomes "a%20b/".
    out += component_encode(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       mac.data(), &len);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 15];
  }
  return out;
}

bool check_webhook_hmac(std::string_view secret, std::string_view body, std::string_view signature) {
  const std::string want = hmac_sha256_hex(secret, body);
  std::string_view s = signature;
  // Trimming comes before the prefix is removed, so a blank right after "sha256=" stays and makes
  // the length differ.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  while (s.starts_with("sha256=")) s.remove_prefix(7);
  std::string given(s);
  for (char& c : given)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  // The comparison below reads want.size() bytes from both texts, so unequal lengths must leave
  // here first.
  if (given.size() != want.size()) return false;
  return CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

std::optional<uint64_t> parse_rfc3339_seconds(std::string_view text) {
  using namespace detail_forge_helpers;
  // Twenty characters are the 19 of date and time plus one for the zone, which keeps every fixed
  // offset below, text[19] included, in range.
  if (text.size() < 20 || text[4] != '-' || text[10] != 'T') return std::nullopt;
  const auto year = year_of(text.substr(0, 4));
  const auto month = two(text.substr(5, 2));
  const auto day = two(text.substr(8, 2));
  const auto hour = two(text.substr(11, 2));
  const auto minute = two(text.substr(14, 2));
  const auto second = two(text.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The sum is signed so that a time before 1970 shows as a negative number instead of wrapping
  // round.
  int64_t secs = core::days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
  const char zone = text[19];
  if (zone == '+' || zone == '-') {
    std::string rest;
    for (char c : text.substr(20))
      if (c != ':') rest += c;
    if (rest.size() < 4 || !std::ranges::all_of(rest.substr(0, 4), is_digit)) return std::nullopt;
    // The colon is already gone, so "+02:00" and "+0200" both give 7200. A zone ahead of UTC is
    // subtracted: 12:00 at +02:00 is 10:00 UTC.
    const int64_t offset = ((rest[0] - '0') * 10 + (rest[1] - '0')) * 3600 + ((rest[2] - '0') * 10 + (rest[3] - '0')) * 60;
    secs += zone == '+' ? -offset : offset;
  }
  // Tested after the zone is applied: 01:00 on 1970-01-01 at +02:00 is -3600 and gives none.
  if (secs < 0) return std::nullopt;
  return uint64_t(secs);
}

std::string status_description(std::string_view text) {
  // Kept in a named string because the words below are views that may point into it.
  const std::string valid = base::utf8_lossy(text);
  std::string joined;
  for (std::string_view w : base::unicode_words(valid)) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  if (joined.size() <= 140) return joined;
  size_t cut = 0;
  for (size_t i = 0; i < joined.size();) {
    size_t n = 1;
    while (i + n < joined.size() && (static_cast<unsigned char>(joined[i + n]) & 0xC0) == 0x80) ++n;
    // The limit of 137 leaves room for the three bytes of the ellipsis, 140 in all. With two-byte
    // characters only, the cut falls at 136, as the next one would end at 138.
    if (i + n > 137) break;
    i += n;
    cut = i;
  }
  return joined.substr(0, cut) + "\xE2\x80\xA6";
}

// A link is handed back unchanged or dropped whole; it is never trimmed or shortened to fit.
std::optional<std::string> status_link(const std::optional<std::string>& link) {
  if (!link) return std::nullopt;
  const std::string& l = *link;
  if (!(l.starts_with("http://") || l.starts_with("https://"))) return std::nullopt;
  if (l.size() > 2000) return std::nullopt;
  for (size_t i = 0; i < l.size(); ++i)
    if (base::unicode_space_at(l, i)) return std::nullopt;
  return l;
}

}  // namespace halvorix::forge
