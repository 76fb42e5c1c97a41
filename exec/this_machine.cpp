/*
 * Turns small facts about the machine into plain values: it reads the output of `id -u` and keeps
 * the answer for the process, words a missing disk reading and checks names against a short set of
 * characters.
 */
#include "exec/this_machine.hpp"

#include <charconv>
#include <chrono>
#include <mutex>

#include "base/utf8.hpp"
#include "bound/child_process.hpp"

namespace halvorix::exec {

std::optional<uint32_t> uid_from_id_output(std::string_view output) {
  std::string_view t = base::trim_unicode_space(output);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t v = 0;
  // Only digits get this far, so what fails here is a number too large: 4294967295 is read,
  // 4294967296 gives none.
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<uint32_t> daemon_uid() {
  static std::once_flag once;
  static std::optional<uint32_t> uid;
  // Threads that call at the same time wait for the one run; if it fails, the empty answer is kept
  // too.
  std::call_once(once, [] {
    auto ran = bound::run_bounded_no_input(bound::Command("id", {"-u"}), std::chrono::seconds(10));
    if (ran && ran->success()) uid = uid_from_id_output(ran->out);
  });
  return uid;
}

std::string no_disk_reading_text(std::string_view name, std::string_view output) {
  return fmt::format("{}: no disk reading: {}", name, base::trim_unicode_space(output));
}

bool has_unsafe_name_char(std::string_view text) {
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == ':';
    if (!plain) return true;
  }
  return false;
}

}  // namespace halvorix::exec
