#pragma once
// What a history read asks for and what one page of answer holds: the
// `history` operation of the Forge interface carries these between the
// harvest and the forge's history reader.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace halvorix::forge {

struct HistoryAsk {
  // Only what is new since this time (changes updated, runs created).
  std::optional<uint64_t> since;
  // Creation times to sweep: from included, to excluded.
  std::optional<std::pair<uint64_t, uint64_t>> range;
  // Windows ending at or before this time skip the tip commits' checks.
  std::optional<uint64_t> checks_since;
  // "changes", "checks", "runs" or "jobs".
  std::string stream;
  // The `next` text of the previous page of this stream.
  std::optional<std::string> cursor;

  friend bool operator==(const HistoryAsk&, const HistoryAsk&) = default;
};

struct HistoryPage {
  std::string body;  // compact JSON
  std::string api;   // "rest" or "graphql"
  std::optional<std::string> next;
  uint64_t calls = 0;

  friend bool operator==(const HistoryPage&, const HistoryPage&) = default;
};

}  // namespace halvorix::forge
