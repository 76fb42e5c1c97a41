/*
 * Turns the text that cache scripts and directory probes print back into values. Cache reports are
 * found by a prefix: the first marked line gives the start word, layer, time and byte count, and a
 * second pass over the whole output looks for a save. Probe facts are read by line position
 * instead. A number that does not parse is dropped and fails nothing, so a cache report always
 * comes back, while probe facts are none when a required text is empty.
 */
#include "exec/cache_mark.hpp"

#include <charconv>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace halvorix::exec {

namespace detail_cache_mark {

constexpr std::string_view kMarker = "halvorix-cache:";

// A value that does not fit 64 bits gives none; it is neither wrapped nor clamped.
std::optional<uint64_t> digits_value(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The milliseconds of a text that ends "(<decimal>ms)", its last "(" opening
// that group.
double group_secs(std::string_view text) {
  if (!text.ends_with("ms)")) return 0;
  const size_t open = text.rfind('(');
  if (open == std::string_view::npos) return 0;
  // The "(" found lies before the closing "ms)", so the length cannot underflow. For "hit k
  // (1500ms)" this cuts out "1500", which returns as 1.5.
  const std::string_view number = text.substr(open + 1, text.size() - 3 - open - 1);
  if (number.empty()) return 0;
  // Keeps out signs, exponents and words such as "inf", which from_chars would take for a double.
  // A second "." passes here but stops the parse early, and the end check then gives 0.
  for (char c : number)
    if (!((c >= '0' && c <= '9') || c == '.')) return 0;
  double v = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || end != number.data() + number.size()) return 0;
  return v / 1000.0;
}

}  // namespace detail_cache_mark

std::optional<std::string> marker_rest(std::string_view output, std::string_view marker) {
  for (std::string_view raw : base::split_at(output, '\n')) {
    const std::string_view line = base::trim_unicode_space(raw);
    if (line.starts_with(marker)) return std::string(base::trim_unicode_space(line.substr(marker.size())));
  }
  return std::nullopt;
}

CacheReport read_cache_report(std::string_view output) {
  namespace d = detail_cache_mark;
  CacheReport m;
  const std::string text = marker_rest(output, d::kMarker).value_or("");
  const auto words = base::unicode_words(text);
  const std::string_view first = words.empty() ? std::string_view() : words[0];
  if (first == "warm") m.start = core::CacheStart::warm;
  else if (first == "hit") m.start = core::CacheStart::hit;
  else if (first == "partial") m.start = core::CacheStart::partial;
  if ((m.start == core::CacheStart::hit || m.start == core::CacheStart::partial) && words.size() > 1)
    m.layer = std::string(words[1]);
  m.restore_secs = d::group_secs(text);
  // The first "bytes=" word that parses wins; a malformed one is passed over. "bytes=+42" gives
  // 42.
  for (std::string_view w : words) {
    if (!w.starts_with("bytes=")) continue;
    std::string_view n = w.substr(6);
    if (n.starts_with('+')) n.remove_prefix(1);
    if (auto v = d::digits_value(n)) {
      m.restore_bytes = v;
      break;
    }
  }
  m.no_layer = text.find("(no layer)") != std::string::npos;
  // Looks at each marker line, not just the first, because a save may be reported after the
  // restore. When the first marker line is itself the save's, the start stays a miss and only the
  // save's text is set.
  for (std::string_view raw : base::split_at(output, '\n')) {
    const std::string_view line = base::trim_unicode_space(raw);
    if (!line.starts_with(d::kMarker)) continue;
    const std::string_view rest = line.substr(d::kMarker.size());
    const std::string_view after = base::trim_unicode_space_start(rest);
    // "followed by": the marker, then (after its blank) the save's words.
    if (after.starts_with("saved ") || after.starts_with("not saved")) {
      m.save = std::string(base::trim_unicode_space(rest));
      break;
    }
  }
  return m;
}

std::optional<ProbeFacts> parse_probe_output(std::string_view output) {
  const auto lines = base::split_at(output, '\n');
  ProbeFacts f;
  f.first = std::string(base::trim_unicode_space(lines[0]));
  if (f.first.empty() || lines.size() < 3) return std::nullopt;
  std::string_view n = base::trim_unicode_space(lines[1]);
  if (n.starts_with('+')) n.remove_prefix(1);
  // A number that is malformed or above 32 bits is left absent without failing the probe.
  if (auto v = detail_cache_mark::digits_value(n); v && *v <= UINT32_MAX) f.number = static_cast<uint32_t>(*v);
  std::string rest;
  for (size_t i = 2; i < lines.size(); ++i) {
    if (i > 2) rest += "\n";
    rest += lines[i];
  }
  f.rest = std::string(base::trim_unicode_space(rest));
  if (f.rest.empty()) return std::nullopt;
  return f;
}

}  // namespace halvorix::exec
