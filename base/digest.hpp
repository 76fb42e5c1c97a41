#pragma once
// Digests and hexadecimal texts: the SHA-256 of some bytes as the texts of
// keys, names and tokens show it, and bytes written as hexadecimal.

#include <string>
#include <string_view>

namespace halvorix::base {

// Each byte as two lower-case hexadecimal digits.
std::string lower_hex(std::string_view bytes);
// The 32-byte SHA-256 digest of the bytes.
std::string sha256_bytes(std::string_view bytes);
// The SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace halvorix::base
