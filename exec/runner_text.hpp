#pragma once
// Small text functions the runner's neighbours share: base64 both ways, two
// trimmings, a reason with its list, and a backend's qualified name.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace halvorix::exec {

struct BackendProfile;

// RFC 4648 base64 (standard alphabet, padded, no line breaks).
std::string encode_base64(std::string_view bytes);

// Lenient base64: line feeds, carriage returns, blanks and "=" are passed
// over anywhere; any other byte outside the standard alphabet is the error
// "not base64". Trailing bits short of a byte are dropped.
Result<std::string> decode_base64(std::string_view text);

// The text without . , : ; ` ' " ( ) at either end.
std::string trim_punctuation(std::string_view text);

// The text without double and single quotes at either end.
std::string trim_quotes(std::string_view text);

// The head alone, or "{head}: {items joined with "; "}".
std::string reason_with_list(std::string_view head, const std::vector<std::string>& items);

// The profile's name when it goes by its own name (the install's own
// backend), else "{owner}/{name}".
std::string qualified_backend_name(const BackendProfile& profile, std::string_view owner);

}  // namespace halvorix::exec
