#pragma once
// Lists the train step builds item by item: the prefix rows with their state
// words, the search for the first red member of a range, the names of a
// row list, the round entries and the members' stable keys.
//
// Pure, but for the keys' digest (train_keys). Called by the train step.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/train_model.hpp"

namespace halvorix::daemon {

// A prefix as the rows are made from it.
struct NamedPrefix {
  std::string name;
  core::PrefixState state = core::PrefixState::not_started;
};
struct PrefixRow {
  std::string name;
  std::vector<std::string> first;
  std::string word;
  std::vector<std::string> second;
  std::optional<std::string> text;  // absent when the row is made
  uint64_t position = 0;
};
// One row per prefix paired in order with its two lists (the longer list's
// extra items left out), with its state word (core::prefix_state_word),
// numbered from `start` + 1.
std::vector<PrefixRow> prefix_rows(std::span<const NamedPrefix> prefixes,
                                   std::span<const std::pair<std::vector<std::string>, std::vector<std::string>>> lists,
                                   uint64_t start);

// The search for the first red member among positions first..last
// (counting from 1, both included); it goes on from where it stopped.
struct RedSearch {
  size_t next = 1;  // the position the next call starts at
  size_t last = 0;
};
struct RedFound {
  bool red = false;     // false: none in the range ("none")
  uint64_t change = 0;  // the red member's number, or that of the member at `last`
};
// `members` are the change numbers in position order; `results` the
// recorded result text by change number.
RedFound first_red_position(RedSearch& search, std::span<const uint64_t> members,
                            const std::map<uint64_t, std::string>& results);

// The names of "a, b, row c": cut at ", ", trimmed, a leading "row " taken
// off, empty ones dropped.
std::vector<std::string> row_names(std::string_view text);

// Each entry's record with `how` set to its text.
std::vector<nlohmann::json> round_entries(std::span<const std::pair<nlohmann::json, std::string>> entries);

// An entry of the train as its key is made: the member it stands for and
// its own text.
struct KeyedEntry {
  std::string_view member;
  std::string_view text;
};
// For each position (from 1; positions past the entries are left out) the
// SHA-256 hex of the repo, the member, the entry's text and `extra`, joined
// by NUL bytes.
std::vector<std::string> member_keys(std::string_view repo, std::span<const size_t> positions,
                                     std::span<const KeyedEntry> entries, std::string_view extra);

}  // namespace halvorix::daemon
