#pragma once
// What build-cache scripts print, read back: the marker line of a restore
// or save ("halvorix-cache: ...", as `CacheReport`) and the facts a directory
// cache's probe prints (`ProbeFacts`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/usage_words.hpp"

namespace halvorix::exec {

struct CacheReport {
  core::CacheStart start = core::CacheStart::miss;
  std::optional<std::string> layer;  // for hit and partial
  double restore_secs = 0;           // the "(… ms)" group in seconds, 0 when absent
  std::optional<uint64_t> restore_bytes;
  bool no_layer = false;            // "(no layer)"
  std::optional<std::string> save;  // a save's report inside the same output
  friend bool operator==(const CacheReport&, const CacheReport&) = default;
};

// The mark of a script's output; a "miss" with nothing else when it holds
// no marker line.
CacheReport read_cache_report(std::string_view output);

// The trimmed rest of the first line that, trimmed, begins with `marker`;
// none when there is no such line.
std::optional<std::string> marker_rest(std::string_view output, std::string_view marker);

// What a directory cache's probe printed: the tool's version line, a
// number (the user id the check runs as) and the host's description.
struct ProbeFacts {
  std::string first;
  std::optional<uint32_t> number;
  std::string rest;
  friend bool operator==(const ProbeFacts&, const ProbeFacts&) = default;
};

// None unless line 1 and the lines from 3 on (joined, trimmed) hold text.
std::optional<ProbeFacts> parse_probe_output(std::string_view output);

}  // namespace halvorix::exec
