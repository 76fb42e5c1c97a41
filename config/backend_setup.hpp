#pragma once
// A backend set up from a kind and a few fields, without writing its YAML:
// the three kinds the operator's pages, the console and `halvorix backend`
// offer (EC2, Brindlow, this machine), each kind's fields, the entry a new
// backend starts from, how field values are written into an entry (a JSON
// object of the backends file's keys, which the caller reads as a backend
// and writes into the file), and the key text made of the kind's secret
// fields, which the caller seals as a secret of the install.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "config/backend.hpp"

namespace halvorix::config {

// A field's input: part of the key (never in the entry), a whole number, or
// a comma-separated list.
enum class FieldInput : uint8_t { key_part, number, list };
std::string_view field_input_word(FieldInput input);  // "secret", "number", "list"

struct SetupField {
  std::string_view key;
  std::string_view label;
  std::string_view help;
  FieldInput input;
};

struct BackendKindSpec {
  std::string_view word;
  std::string_view title;
  std::string_view about;
  std::span<const SetupField> fields;
  bool has_key() const;
};

// ec2, brindlow, local, in that order.
std::span<const BackendKindSpec> backend_kind_specs();
// The kind of a word: "`{}` is not a kind of backend this sets up (it sets up ec2, brindlow, local)".
Result<const BackendKindSpec*> backend_kind_spec(std::string_view word);
// A joined host's entry: no key, and only how many checks it takes at once.
// Not one of the kinds set up here: a host joins with a join token.
const BackendKindSpec& joined_host_kind_spec();
// The kind of an existing backend (a joined host's own), none for ssh.
const BackendKindSpec* backend_kind_spec_of(Kind kind);

// The text of a field's value: a number's decimal text, a text trimmed (none
// when empty), a list's texts joined by ","; none otherwise.
std::optional<std::string> field_text(const nlohmann::json& values, std::string_view key);
// Every given key must be a field of the kind:
// "a {} backend has no field `{}` (it has: {})".
Status check_backend_field(const BackendKindSpec& kind, const nlohmann::json& values);
nlohmann::json starting_backend_entry(const BackendKindSpec& kind);
// Writes the values of the kind's fields that are not part of the key into
// the entry; an empty value takes the field back to its default.
Status apply_setup_fields(const BackendKindSpec& kind, nlohmann::json& entry, const nlohmann::json& values);
// The key parts joined by ":"; none when no part was given.
Result<std::optional<std::string>> setup_key_text(const BackendKindSpec& kind, const nlohmann::json& values);
// The current text of each field that is not part of the key.
std::map<std::string, std::string> current_setup_fields(const BackendKindSpec& kind, const Backend& backend);
// (access key ID, secret) of an EC2 key text.
Result<std::pair<std::string, std::string>> parse_ec2_key(std::string_view key);

// What a backend raises when its provider refused the key.
struct KeyRefused {
  std::string text;
};
// "the key was refused: {text}".
Error key_refused(std::string text);
bool is_key_refused(const Error& e);

}  // namespace halvorix::config
