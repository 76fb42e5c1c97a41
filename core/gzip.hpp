#pragma once
// Whole-buffer gzip for the compacted day files.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace halvorix::core {

// The gzip form of the bytes (one member) at a zlib level: -1 is zlib's
// default, 9 the smallest output.
std::string gzip_bytes(std::string_view bytes, int level = -1);
// The bytes of every gzip member in turn; a broken or cut stream fails.
Result<std::string> gunzip_bytes(std::string_view gz);

}  // namespace halvorix::core
