#pragma once
// Records and words as JSON values in memory (the data of facts, operation
// answers): a record's value has the keys its text form writes, with the same
// omissions, held in an object that keeps its keys in byte order; a word is
// read back from a value that is its string, or an object whose one key is
// the word with null.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/record.hpp"

namespace halvorix::base {

// The value of a text that our own writer made (null when it does not read,
// which that text always does).
nlohmann::json json_value_of_text(std::string_view text);

// One JSON value for each line of a JSON-lines text (lines end at "\n"),
// each line read alone, bytes that are not UTF-8 read as U+FFFD; a line that
// does not read, an empty one included, is skipped without a word.
std::vector<nlohmann::json> jsonl_values(std::string_view text);

// The record (or any value the generic writer knows) as a JSON value.
template <class T>
nlohmann::json to_json_value(const T& v) {
  return json_value_of_text(to_json(v));
}

// A word as a JSON string value.
nlohmann::json word_json_value(std::string_view word);
template <Worded E>
nlohmann::json word_value(E e) {
  return word_json_value(to_word(e));
}

// The index of the word a value names: a string holding it, or an object of
// exactly one entry, the word with null. Other values are refused with the
// reader's texts: "invalid value: map, expected map with a single key",
// "invalid type: {}, expected string or map", "unknown variant `{}`, expected
// {}" and, for a word object whose value is not null, "invalid type: {},
// expected unit variant".
Result<size_t> word_index_of_value(const nlohmann::json& v, std::span<const std::string_view> words);

template <Worded E>
Result<E> word_from_value(const nlohmann::json& v) {
  static constexpr auto names = [] {
    constexpr size_t n = Words<E>::words.size();
    std::array<std::string_view, n> a{};
    for (size_t i = 0; i < n; ++i) a[i] = Words<E>::words[i].second;
    return a;
  }();
  HX_ASSIGN(size_t i, word_index_of_value(v, names));
  return Words<E>::words[i].first;
}

// How a value is told in reading errors: "null", "boolean `true`",
// "integer `3`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& v);

}  // namespace halvorix::base
