#pragma once
// How the importer reads a workflow's generic YAML value: scalars as texts,
// lists of texts, and keys looked up through tags.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/yaml_read.hpp"

namespace halvorix::importer {

// A string unchanged, a boolean "true"/"false", a number in its shortest
// decimal form; none for null, sequences and mappings.
std::optional<std::string> yaml_scalar_text(const base::YamlValue& v);
// A sequence's scalar items, a scalar alone, else nothing.
std::vector<std::string> yaml_text_list(const base::YamlValue* v);
// Both have a text and the texts are equal.
bool yaml_texts_equal(const base::YamlValue* a, const base::YamlValue& b);

// The value of `key` in a mapping (both looked through tags); null when the
// value is no mapping or has no such key.
const base::YamlValue* yaml_get(const base::YamlValue* map, std::string_view key);
// The same, but only a value that is a mapping (or a sequence).
const base::YamlValue* yaml_get_mapping(const base::YamlValue* map, std::string_view key);
const base::YamlValue* yaml_get_sequence(const base::YamlValue* map, std::string_view key);
// The text of `key`'s value, none when absent or without a text.
std::optional<std::string> yaml_get_text(const base::YamlValue* map, std::string_view key);
// A mapping's entries whose key and value both have texts, in order, those
// whose value holds "${{" left out.
std::vector<std::pair<std::string, std::string>> import_text_pairs(const base::YamlValue* map);
// A mapping's entries by key text, in order, the first entry of a key text
// kept and later ones (and keys without a text) dropped.
std::vector<std::pair<std::string, const base::YamlValue*>> import_first_keys(const base::YamlValue* map);
// A mapping's entries whose key and value both have texts, in order.
std::vector<std::pair<std::string, std::string>> yaml_text_entries(const base::YamlValue* map);

}  // namespace halvorix::importer
