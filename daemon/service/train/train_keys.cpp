/*
 * Builds the store keys, digests and short texts the train uses, as functions of their arguments
 * alone. Names go through file_safe and then path_key, which adds a hash where cleaning could make
 * two names alike; the key builders for train records put a directory in front of that result.
 * Because stored records are looked up by these strings, a change to the cleaning or the hashing
 * leaves existing records unfound. The remaining functions edit wait texts that end in a queue
 * position and derive a threshold from recent values.
 */
#include "daemon/service/train/train_keys.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "daemon/service/jobs/queue_eta.hpp"
#include "daemon/service/moves/move_view.hpp"

namespace halvorix::daemon {

namespace detail_train_keys {

bool ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The key after "state/train/" of a (repo, target).
std::string pair_tail(std::string_view repo, std::string_view target) {
  return fmt::format("{}/{}.json", path_key(repo), path_key(target));
}

}  // namespace detail_train_keys

// Invalid UTF-8 is replaced first, so the loop sees whole characters. Each lead byte gives one "_"
// and its followers are skipped: "aé/b" becomes "a__b".
std::string file_safe(std::string_view text) {
  const std::string lossy = base::utf8_lossy(text);
  std::string out;
  out.reserve(lossy.size());
  for (unsigned char c : lossy) {
    // Bytes of the form 10xxxxxx only continue a character, and its lead byte has already given
    // the "_".
    if ((c & 0xC0) == 0x80) continue;  // the rest of a multi-byte character
    const bool keep = detail_train_keys::ascii_alnum(c) || c == '-' || c == '.' || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out;
}

// "/" counts as plain although it is cleaned to "_", while "_" itself does not. So "a/b" gives
// "a_b" and "a_b" gives "a_b-" with 8 hex digits, which keeps the two apart.
std::string path_key(std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return detail_train_keys::ascii_alnum(c) || c == '-' || c == '.' || c == '/';
  });
  std::string cleaned = file_safe(text);
  if (plain) return cleaned;
  return fmt::format("{}-{}", cleaned, base::sha256_hex(text).substr(0, 8));
}

std::string train_state_key(std::string_view repo, std::string_view target) {
  return "state/train/" + detail_train_keys::pair_tail(repo, target);
}
std::string train_asked_key(std::string_view repo, std::string_view target) {
  return "state/train-asked/" + detail_train_keys::pair_tail(repo, target);
}
std::string train_refs_key(std::string_view repo, std::string_view target) {
  return "state/trainrefs/" + detail_train_keys::pair_tail(repo, target);
}
std::string recipe_key(std::string_view commit) { return fmt::format("state/recipe/{}.json", commit); }
std::string train_odds_path(std::string_view repo, std::string_view key) {
  return "state/train-odds/" + detail_train_keys::pair_tail(repo, key);
}
std::string old_train_odds_path(std::string_view repo, std::string_view key) {
  return fmt::format("state/train-odds/{}/{}.json", file_safe(repo), file_safe(key));
}

// The NUL separators keep the borders between parts: without them ("ab", "c") and ("a", "bc")
// would hash the same input.
std::string key_digest4(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
  std::string input;
  input.reserve(a.size() + b.size() + c.size() + d.size() + 3);
  input.append(a).push_back('\0');
  input.append(b).push_back('\0');
  input.append(c).push_back('\0');
  input.append(d);
  return "u-" + base::sha256_hex(input).substr(0, 16);
}

std::string short_sha(std::string_view commit) { return std::string(commit.substr(0, 10)); }

std::string member_text(std::string_view from, std::string_view head) {
  std::string out;
  out.reserve(from.size() + 1 + head.size());
  out.append(from).append("@").append(head);
  return out;
}

bool is_compute_wait(std::string_view text) {
  return text.starts_with("Waiting for a machine: ") || text.starts_with("waiting on compute");
}

std::string_view text_before_position(std::string_view text) {
  const size_t at = text.find("; position");
  return at == std::string_view::npos ? text : text.substr(0, at);
}

// The old position is cut off before the new one is added, so refreshing a text repeatedly does
// not pile up positions.
std::string refresh_position_text(std::string_view text, const Eta& eta, uint64_t now) {
  QueueEta q;
  q.position = eta.position;
  q.of = eta.of;
  // The flags carry whether an instant is known; the 0 beside a false flag is only a filler.
  q.start_known = eta.start.has_value();
  q.start = eta.start.value_or(0);
  q.verdict_known = eta.verdict.has_value();
  q.verdict_at = eta.verdict.value_or(0);
  return fmt::format("{}; {}", text_before_position(text), queue_position_text(q, now));
}

uint64_t doubled_p90(std::span<const uint64_t> values, uint64_t fallback, uint64_t floor) {
  // Too few values give the fallback as it is, without raising it to the floor.
  if (values.size() < 3) return fallback;
  std::vector<uint64_t> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  // ceil(0.9 n) - 1 in whole numbers: ceil(9n / 10).
  const size_t rank = (9 * n + 9) / 10;
  const uint64_t p90 = sorted[std::min(n - 1, rank - 1)];
  // From 2^63 on, doubling would wrap around to a small number, so the result is held at the
  // maximum.
  const uint64_t doubled = p90 >= (uint64_t{1} << 63) ? std::numeric_limits<uint64_t>::max() : p90 * 2;
  return std::max(doubled, floor);
}

}  // namespace halvorix::daemon
