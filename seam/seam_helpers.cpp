// Shared rules of the daemon's parts.

#include "seam/seam_helpers.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

#include <fmt/core.h>

namespace halvorix::seam {

namespace detail_seam_helpers {

std::string_view trim_ws(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<uint32_t> read_u32(std::string_view s) {
  // One plus sign is accepted: "+7" reads as 7, while "+" alone and "-7" give none.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so v is at most UINT32_MAX before the next multiplication and the
    // 64-bit sum cannot wrap, however long the text.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace detail_seam_helpers

std::optional<double> cpu_sample(const CpuReading& r, double wall_secs) {
  // Written as negated comparisons so that NaN is turned away along with zero and negative
  // figures.
  if (!(wall_secs > 0) || !r.used_secs || !(*r.used_secs > 0)) return std::nullopt;
  double busy = *r.used_secs / wall_secs;
  // With 4 processors over 10 seconds, 30 used seconds give 3.0, which is below 3.6 and is
  // returned; 38 give 3.8, so the answer is 8.0.
  if (busy < 0.9 * r.cpus) return std::max(busy, 0.1);
  return 2.0 * r.cpus;
}

// Semicolons let the command run even when an earlier one fails. parse_probe_reply relies on this
// order, taking the first line as the system and the second as the user id.
std::string probe_command(std::string_view command) { return fmt::format("uname -sm; id -u; {}", command); }

std::optional<ProbeReply> parse_probe_reply(std::string_view out) {
  std::vector<std::string_view> lines;
  // A final newline adds no empty line, because start then equals the size; empty lines in between
  // are kept.
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    std::string_view line = out.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (lines.size() < 2) return std::nullopt;
  ProbeReply reply;
  reply.system = std::string(detail_seam_helpers::trim_ws(lines[0]));
  // A user id that does not read as a number leaves the field empty and does not fail the reply.
  reply.uid = detail_seam_helpers::read_u32(detail_seam_helpers::trim_ws(lines[1]));
  std::string rest;
  for (size_t i = 2; i < lines.size(); ++i) {
    if (i > 2) rest += '\n';
    rest += lines[i];
  }
  reply.rest = std::string(detail_seam_helpers::trim_ws(rest));
  if (reply.system.empty() || reply.rest.empty()) return std::nullopt;
  return reply;
}

std::string creations_last_hour_text(uint32_t created, uint32_t limit) {
  if (limit == 0) return fmt::format("{} created in the last hour (no limit seen yet)", created);
  return fmt::format("{} created in the last hour of {}", created, limit);
}

std::optional<SizeEntry> smallest_fitting_size(std::span<const SizeEntry> entries, uint64_t first_floor,
                                               uint32_t second_floor) {
  const SizeEntry* best = nullptr;
  // The tuple holds references into the entries, so ranking copies no names; the strict comparison
  // below keeps the earlier of two equals.
  auto rank = [](const SizeEntry& e) { return std::tie(e.order, e.second, e.first, e.name); };
  for (const auto& e : entries) {
    if (e.second < second_floor || e.first < first_floor) continue;
    if (!best || rank(e) < rank(*best)) best = &e;
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace halvorix::seam
