#pragma once
// Facts of this process found out once, and two small builders of the
// machine upkeep and the runner-service backend: the user id the daemon runs
// as (as `id -u` says it), the error of a disk reading a machine did not
// give, and the test of a name that must not reach a remote service as it
// stands.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/error.hpp"

namespace halvorix::exec {

// The daemon's user id: `id -u` run once per process (10 s at most) and its
// answer kept; none when it fails, times out or prints no such number.
std::optional<uint32_t> daemon_uid();
// `id -u`'s output read as a user id: trimmed, an optional leading "+",
// decimal digits only, at most 32 bits.
std::optional<uint32_t> uid_from_id_output(std::string_view output);

// The reading, or the error "{name}: no disk reading: {output, trimmed}".
std::string no_disk_reading_text(std::string_view name, std::string_view output);
template <class T>
Result<T> no_disk_reading(std::string_view name, std::optional<T> reading, std::string_view output) {
  if (!reading) return fail("{}", no_disk_reading_text(name, output));
  return std::move(*reading);
}

// Whether the text holds any character but ASCII letters, digits, "-", "_",
// "." and ":".
bool has_unsafe_name_char(std::string_view text);

}  // namespace halvorix::exec
