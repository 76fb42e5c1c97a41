#pragma once
// Listings read from the file system entry by entry: the threads of a
// process (one line each, for the hang dump) and a census of a directory's
// entries (for the job and triggered-run code's runs directories). Neither
// fails: what cannot be read blanks or leaves out its own field or line.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvorix::daemon {

// "{tid} {name} {state} {wait channel}" for each entry of a /proc task
// directory, in listing order; the state is the first word after the last
// ")" of its stat file ("?" when there is none).
std::vector<std::string> thread_lines(const std::filesystem::path& task_dir);

struct CensusEntry {
  std::string name;
  std::optional<std::filesystem::file_time_type> modified;
  size_t entries = 0;  // 0 for a plain file or an unreadable directory
};

std::vector<CensusEntry> directory_census(const std::filesystem::path& dir);

}  // namespace halvorix::daemon
