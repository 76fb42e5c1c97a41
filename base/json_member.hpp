#pragma once
// Reading a JSON value that came from elsewhere (an answer of a forge, of an
// install, a file another program wrote) without failing: a member that is
// absent or of another type reads as null, the empty text, none, 0 or false.
// Whoever needs a member to be there checks that first.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::base {

// The member by its exact name; JSON null when missing or when `value` is
// not an object.
const nlohmann::json& json_member(const nlohmann::json& value, std::string_view name);
// A dotted path read one member at a time: json_at(v, {"user", "login"}).
const nlohmann::json& json_at(const nlohmann::json& value, std::initializer_list<std::string_view> path);
// The text of a JSON string, else empty.
std::string json_text(const nlohmann::json& value);
// json_text of the member by its exact name.
std::string json_text_member(const nlohmann::json& value, std::string_view name);
// A non-negative integer (no fraction, no exponent), else none.
std::optional<uint64_t> json_whole(const nlohmann::json& value);
// json_whole, 0 when none.
uint64_t json_u64(const nlohmann::json& value);
// True only for the JSON true.
bool json_true(const nlohmann::json& value);
// Writing: the text as a JSON string, JSON null when none.
nlohmann::json json_text_or_null(const std::optional<std::string>& text);

}  // namespace halvorix::base
