#pragma once
// The BLAKE3 hash (unkeyed, 32 bytes), which the static host's direct
// uploads name their files by. A plain portable form: the inputs are a
// site's files, small enough that no SIMD is wanted.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvorix::cli {

std::array<uint8_t, 32> blake3(std::string_view bytes);
// Lower-case hexadecimal, 64 characters.
std::string blake3_hex(std::string_view bytes);

}  // namespace halvorix::cli
