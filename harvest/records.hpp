#pragma once
// The harvest's records: a commit with its changed files and a diff's
// touched files as the git side reads them, the resumable `State` of a run
// of passes with a `Stream` per cursor key, the `Entry` that heads every
// archived page, and what a pass covered. Read leniently (unknown members
// skipped, the array form taken), written exactly: equal records give
// equal bytes, which the archive's page digests rely on.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace halvorix::harvest {

struct File {
  std::string path;
  std::string status;
  std::string blob;
  friend bool operator==(const File&, const File&) = default;
};

struct Commit {
  std::string sha;
  std::vector<std::string> parents;
  uint64_t authored = 0;
  uint64_t committed = 0;
  std::string author;     // a pseudonym
  std::string committer;  // a pseudonym
  std::string bot;        // an automation account's name, else empty
  std::string subject;
  std::vector<File> files;
  friend bool operator==(const Commit&, const Commit&) = default;
};

using Hunk = std::array<uint64_t, 4>;  // old start, old count, new start, new count

struct Touched {
  std::string path;
  std::string status;
  std::optional<uint64_t> add;  // none: binary
  std::optional<uint64_t> del;
  std::vector<Hunk> hunks;
  friend bool operator==(const Touched&, const Touched&) = default;
};

struct Stream {
  std::optional<std::string> cursor;
  bool done = false;
  uint64_t pages = 0;
  uint64_t calls = 0;
  friend bool operator==(const Stream&, const Stream&) = default;
};

struct State {
  uint64_t started = 0;
  std::map<std::string, Stream> streams;
  std::map<std::string, std::string> heads;
  uint64_t dumped = 0;
  bool git_done = false;
  std::set<std::string> checks_done;
  std::set<std::string> jobs_done;
  std::set<uint64_t> hunks_done;
  uint64_t bytes = 0;
  uint64_t clone_bytes = 0;
  friend bool operator==(const State&, const State&) = default;
};

struct Entry {
  uint64_t at = 0;
  std::string stream;
  std::string forge;
  std::optional<std::string> cursor;
  std::optional<std::string> next;
  uint64_t calls = 0;
  std::string pool;
  std::string sha;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// How far each family of history is harvested.
struct Covered {
  std::optional<uint64_t> git;
  std::optional<uint64_t> lifecycle;
  std::optional<uint64_t> ci;
  friend bool operator==(const Covered&, const Covered&) = default;
};

Result<std::vector<Commit>> commits_from_json(std::string_view text);
std::string commits_to_json(const std::vector<Commit>& commits);
Result<std::vector<Commit>> commits_from_value(const nlohmann::json& v);

nlohmann::json touched_to_value(const Touched& t);
Result<std::vector<Touched>> touched_list_from_value(const nlohmann::json& v);

Result<State> state_from_json(std::string_view text);
std::string state_to_json(const State& s);

nlohmann::json entry_to_value(const Entry& e);
Result<Entry> entry_from_value(const nlohmann::json& v);

nlohmann::json covered_to_value(const Covered& c);

}  // namespace halvorix::harvest
