/*
 * Prints a line when it is new for its key and counts it when it repeats. journal_line builds the
 * full line with journal_text and hands it to say_counted, which compares it with the last line
 * held for that key. The journal is one map for the whole process, guarded by its mutex.
 */
#include "seam/warn_once.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/core.h>

namespace halvorix::seam {

namespace detail_warn_once {

struct Said {
  std::string line;
  // Counts the times the line came again after it was printed, so 0 means it was said once.
  uint64_t repeats = 0;
};

struct Journal {
  std::mutex mu;
  std::map<std::string, Said, std::less<>> last;
};

void write_line(std::string line) {
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Journal& journal() {
  // It is not destroyed at exit, so late warnings from other static objects still find a working
  // mutex and map.
  static Journal* j = new Journal();  // lives for the whole process
  return *j;
}

}  // namespace detail_warn_once

std::string journal_text(std::string_view key, std::string_view text, bool journal) {
  std::string joined;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (start > 0) joined += " | ";
    joined.append(line);
    // A newline that ends the text ends the loop too, so "a\nb\n" gives "a | b" with no separator
    // left at the end.
    if (nl == std::string_view::npos || nl + 1 == text.size()) break;
    start = nl + 1;
  }
  return journal ? fmt::format("<4>{}: {}", key, joined) : fmt::format("warning: {}: {}", key, joined);
}

// What to print is settled under the lock, but the writing comes after it is released, so a slow
// standard error does not hold up other threads at the mutex.
void say_counted(std::string_view key, std::string_view line) {
  auto& j = detail_warn_once::journal();
  std::string before;
  {
    std::lock_guard lock(j.mu);
    auto it = j.last.find(key);
    if (it != j.last.end()) {
      if (it->second.line == line) {
        ++it->second.repeats;
        return;
      }
      // The old line has to be formatted before the entry is overwritten below, which sets its
      // count back to 0.
      if (it->second.repeats > 0)
        before = fmt::format("{} [repeated {} more times]", it->second.line, it->second.repeats);
      it->second = detail_warn_once::Said{std::string(line), 0};
    } else {
      if (j.last.size() >= kJournalMaxKeys) j.last.clear();
      j.last.emplace(std::string(key), detail_warn_once::Said{std::string(line), 0});
    }
  }
  if (!before.empty()) detail_warn_once::write_line(std::move(before));
  detail_warn_once::write_line(std::string(line));
}

void journal_line(std::string_view key, std::string_view text) {
  // Only the presence of the variable counts; its value is not looked at.
  bool flag = std::getenv("JOURNAL_STREAM") != nullptr;
  say_counted(key, journal_text(key, text, flag));
}

void journal_reset() {
  auto& j = detail_warn_once::journal();
  std::lock_guard lock(j.mu);
  j.last.clear();
}

}  // namespace halvorix::seam
