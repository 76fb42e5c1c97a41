/*
 * Reads loosely typed YAML as text for the importer. Everything rests on yaml_scalar_text, which
 * looks through tags and gives no text for null, lists and mappings; key lookups, lists and entry
 * pairs all compare or collect those texts. A null pointer is accepted wherever a pointer is taken
 * and reads as absent, so lookups can be chained without checks. Returned pointers lead into the
 * caller's tree and live only as long as it does.
 */
#include "importer/yaml_texts.hpp"

#include <set>

#include <fmt/core.h>

namespace halvorix::importer {

std::optional<std::string> yaml_scalar_text(const base::YamlValue& value) {
  using K = base::YamlValue::Kind;
  const base::YamlValue& v = value.untagged();
  switch (v.kind()) {
    case K::string: return v.str();
    case K::boolean: return std::string(v.as_bool() ? "true" : "false");
    case K::u64: return fmt::format("{}", v.as_u64());
    case K::i64: return fmt::format("{}", v.as_i64());
    case K::f64: return fmt::format("{}", v.as_f64());
    default: return std::nullopt;
  }
}

// Nested lists are dropped, not flattened: `[a, [b], 3]` gives "a" and "3". An absent key and an
// empty list look the same to the caller.
std::vector<std::string> yaml_text_list(const base::YamlValue* value) {
  std::vector<std::string> out;
  if (!value) return out;
  const base::YamlValue& v = value->untagged();
  if (v.is_sequence()) {
    for (const base::YamlValue& item : v.items())
      if (auto t = yaml_scalar_text(item)) out.push_back(std::move(*t));
  } else if (auto t = yaml_scalar_text(v)) {
    out.push_back(std::move(*t));
  }
  return out;
}

bool yaml_texts_equal(const base::YamlValue* a, const base::YamlValue& b) {
  if (!a) return false;
  auto ta = yaml_scalar_text(*a);
  auto tb = yaml_scalar_text(b);
  // Compares texts, not types, so the number 8 equals the string "8"; two nulls are not equal, as
  // neither has a text.
  return ta && tb && *ta == *tb;
}

const base::YamlValue* yaml_get(const base::YamlValue* map, std::string_view key) {
  if (!map) return nullptr;
  const base::YamlValue& m = map->untagged();
  if (!m.is_mapping()) return nullptr;
  for (size_t i = 0; i < m.size(); ++i) {
    auto k = yaml_scalar_text(m.key(i));
    // The first matching key wins, and its value is returned already looked through its tag.
    if (k && *k == key) return &m.value(i).untagged();
  }
  return nullptr;
}

const base::YamlValue* yaml_get_mapping(const base::YamlValue* map, std::string_view key) {
  const base::YamlValue* v = yaml_get(map, key);
  return v && v->is_mapping() ? v : nullptr;
}

const base::YamlValue* yaml_get_sequence(const base::YamlValue* map, std::string_view key) {
  const base::YamlValue* v = yaml_get(map, key);
  return v && v->is_sequence() ? v : nullptr;
}

std::optional<std::string> yaml_get_text(const base::YamlValue* map, std::string_view key) {
  const base::YamlValue* v = yaml_get(map, key);
  return v ? yaml_scalar_text(*v) : std::nullopt;
}

std::vector<std::pair<std::string, std::string>> yaml_text_entries(const base::YamlValue* map) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!map) return out;
  const base::YamlValue& m = map->untagged();
  if (!m.is_mapping()) return out;
  for (size_t i = 0; i < m.size(); ++i) {
    auto k = yaml_scalar_text(m.key(i));
    auto v = yaml_scalar_text(m.value(i));
    if (k && v) out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> import_text_pairs(const base::YamlValue* map) {
  std::vector<std::pair<std::string, std::string>> out = yaml_text_entries(map);
  // One "${{" anywhere in the value drops the entry: of `A: x` and `B: a-${{ y }}`, only A stays.
  std::erase_if(out, [](const auto& e) { return e.second.find("${{") != std::string::npos; });
  return out;
}

std::vector<std::pair<std::string, const base::YamlValue*>> import_first_keys(const base::YamlValue* map) {
  std::vector<std::pair<std::string, const base::YamlValue*>> out;
  if (!map) return out;
  const base::YamlValue& m = map->untagged();
  if (!m.is_mapping()) return out;
  std::set<std::string> seen;
  for (size_t i = 0; i < m.size(); ++i) {
    auto k = yaml_scalar_text(m.key(i));
    // The set takes a copy of the key, so the next line may move it. Values of any kind are kept:
    // `a: 1, b: [2], a: 3` gives a with 1 and b with the list.
    if (!k || !seen.insert(*k).second) continue;
    out.emplace_back(std::move(*k), &m.value(i));
  }
  return out;
}

}  // namespace halvorix::importer
