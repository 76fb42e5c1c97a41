#pragma once
// Numbers read from the lines of job output, /proc and cgroup files: plain
// decimal digits with one optional leading "+" (and "-" for signed types).
// A lone sign, any other character or a value out of the type's range reads
// as nothing.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace halvorix::exec {

template <class T>
std::optional<T> read_decimal(std::string_view text) {
  static_assert(std::is_integral_v<T>);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  } else if (!text.empty() && text.front() == '-' && std::is_unsigned_v<T>) {
    return std::nullopt;
  }
  if (text.empty() || text == "-") return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

inline std::optional<uint64_t> read_u64(std::string_view text) { return read_decimal<uint64_t>(text); }
inline std::optional<uint32_t> read_u32(std::string_view text) { return read_decimal<uint32_t>(text); }
inline std::optional<int32_t> read_i32(std::string_view text) { return read_decimal<int32_t>(text); }

}  // namespace halvorix::exec
