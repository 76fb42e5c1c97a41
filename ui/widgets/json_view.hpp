#pragma once
// Lenient reading of the operations' answers, the one rule every page reads
// by: a member that is missing or of another JSON type counts as absent. A
// text is a JSON string (else the empty text), a count a JSON number holding
// a non-negative integer (else none), a flag only the JSON `true`, a list a
// JSON array (else the empty list), an object a JSON object.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::ui {

using Json = nlohmann::json;

// The member `key` of an object; nullptr when `value` is no object or has none.
const Json* member(const Json& value, std::string_view key);

std::string_view as_text(const Json& value);
std::optional<uint64_t> as_count(const Json& value);
bool is_count(const Json& value);

// The member read as a text, a count, a flag, a list or an object.
std::string_view text_of(const Json& value, std::string_view key);
std::optional<uint64_t> count_of(const Json& value, std::string_view key);
bool flag_of(const Json& value, std::string_view key);
std::span<const Json> list_of(const Json& value, std::string_view key);
// The member when it is an object, else an empty object.
const Json& object_of(const Json& value, std::string_view key);
// Whether the member is present and not JSON null.
bool present(const Json& value, std::string_view key);

// The elements of an array; nothing for any other value.
std::span<const Json> items(const Json& value);

// The member `inner` of the object member `outer` ("wait"."on").
std::string_view text_in(const Json& value, std::string_view outer, std::string_view inner);
std::optional<uint64_t> count_in(const Json& value, std::string_view outer, std::string_view inner);

// The JSON text of a value as written compactly ("null" for an absent one).
std::string json_text(const Json* value);

}  // namespace halvorix::ui
