/*
 * Writes this build's stamp and reads stored ones back into a pair of generations. A text of three
 * or more tokens is taken as a full stamp; a shorter one is looked up by version among the earlier
 * releases. The pair is then compared with this build's constants to tell which stored results
 * still hold, and a text that does not parse counts as not current.
 */
#include "core/engine_stamp.hpp"

#include <fmt/core.h>

namespace halvorix::core {

namespace detail_engine_stamp {

// Unicode White_Space at the UTF-8 position i: its length in bytes, or 0.
size_t white_space_at(std::string_view s, size_t i) {
  // Plain char may be signed, and then a byte such as 0xC2 would compare as negative and match
  // nothing.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  // The remaining spaces take three bytes, and this keeps the reads below inside the text.
  if (i + 2 >= s.size()) return 0;
  unsigned char c1 = b(i + 1), c2 = b(i + 2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                         // U+1680
  if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
    return 3;                                                                   // U+2000-200A, 2028, 2029, 202F
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                         // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                         // U+3000
  return 0;
}

// Up to the first three whitespace-separated tokens, and how many there are.
size_t tokens(std::string_view s, std::string_view out[3]) {
  size_t count = 0, i = 0;
  while (i < s.size()) {
    if (size_t w = white_space_at(s, i)) {
      i += w;
      continue;
    }
    size_t start = i;
    while (i < s.size() && white_space_at(s, i) == 0) ++i;
    // Tokens past the third are counted but not stored, and slots beyond the count stay untouched.
    if (count < 3) out[count] = s.substr(start, i - start);
    ++count;
  }
  return count;
}

// "<letter><u32>": digits only, one optional leading '+'.
std::optional<uint32_t> generation(std::string_view token, char letter) {
  if (token.empty() || token[0] != letter) return std::nullopt;
  token.remove_prefix(1);
  if (!token.empty() && token[0] == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so v times ten cannot overflow 64 bits: 4294967295 is accepted,
    // 4294967296 is refused.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace detail_engine_stamp

const std::array<EarlierRelease, 20>& earlier_releases() {
  // The last row repeats kEngineJ and kEngineG as plain numbers. Change them together, or this
  // version's bare text reads as another generation.
  static const std::array<EarlierRelease, 20> table{{
      {"0.0.1", {0, 1}},  {"0.0.2", {0, 1}},  {"0.0.3", {0, 1}},  {"0.0.4", {0, 1}},
      {"0.0.5", {0, 1}},  {"0.0.6", {1, 1}},  {"0.0.7", {1, 1}},  {"0.0.8", {1, 1}},
      {"0.0.9", {1, 1}},  {"0.0.10", {1, 1}}, {"0.0.11", {1, 1}}, {"0.0.12", {2, 1}},
      {"0.0.13", {3, 1}}, {"0.0.14", {4, 1}}, {"0.0.15", {5, 1}}, {"0.0.16", {6, 1}},
      {"0.0.17", {7, 1}}, {"0.0.18", {8, 1}}, {"0.0.19", {9, 1}}, {kProgramVersion, {10, 1}},
  }};
  return table;
}

std::string engine_stamp() { return fmt::format("{} j{} g{}", kProgramVersion, kEngineJ, kEngineG); }

std::optional<EngineGen> parse_engine_stamp(std::string_view text) {
  std::string_view tok[3];
  size_t n = detail_engine_stamp::tokens(text, tok);
  if (n == 0) return std::nullopt;
  // "0.1.0 j10 g1" gives {10, 1}; the version token itself is not checked. One unreadable
  // generation rejects the whole stamp, with no fallback to the table.
  if (n >= 3) {
    auto j = detail_engine_stamp::generation(tok[1], 'j');
    auto g = detail_engine_stamp::generation(tok[2], 'g');
    if (!j || !g) return std::nullopt;
    return EngineGen{*j, *g};
  }
  for (const auto& row : earlier_releases())
    if (row.version == tok[0]) return row.gen;
  return std::nullopt;
}

bool engine_is_current(std::string_view stamp, bool is_green) {
  auto gen = parse_engine_stamp(stamp);
  if (!gen) return false;
  // An equal j keeps any result, an equal g a green one. "0.0.12" reads as {2, 1}: its j differs
  // from 10 but its g matches, so engine_keeps answers "greens".
  if (gen->j == kEngineJ) return true;
  return is_green && gen->g == kEngineG;
}

std::string_view engine_keeps(std::string_view stamp) {
  if (engine_is_current(stamp, false)) return "all";
  if (engine_is_current(stamp, true)) return "greens";
  return "none";
}

}  // namespace halvorix::core
