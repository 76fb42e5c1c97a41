#include "seam/warn_once.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/core.h>

namespace halvorix::seam {

namespace detail_warn_once {

struct Journal {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> last;
};

Journal& journal() {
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
    if (nl == std::string_view::npos || nl + 1 == text.size()) break;
    start = nl + 1;
  }
  return journal ? fmt::format("<4>{}: {}", key, joined) : fmt::format("warning: {}: {}", key, joined);
}

void journal_line(std::string_view key, std::string_view text) {
  auto& j = detail_warn_once::journal();
  {
    std::lock_guard lock(j.mu);
    auto it = j.last.find(key);
    if (it != j.last.end()) {
      if (it->second == text) return;
      it->second.assign(text);
    } else {
      if (j.last.size() >= kJournalMaxKeys) j.last.clear();
      j.last.emplace(std::string(key), std::string(text));
    }
  }
  bool flag = std::getenv("JOURNAL_STREAM") != nullptr;
  std::string line = journal_text(key, text, flag);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void journal_reset() {
  auto& j = detail_warn_once::journal();
  std::lock_guard lock(j.mu);
  j.last.clear();
}

}  // namespace halvorix::seam
