/*
 * Keeps a workflow's text as lines and finds the line a key or step came from by searching that
 * text, so that report entries can point at it. Line numbers count from 1 and indexes from 0, so a
 * search from index `cursor` begins on the line after the one `cursor` names. note_probe moves the
 * cursor forward; the find and line lookups leave it alone.
 */
#include "importer/source_report.hpp"

#include "base/utf8.hpp"

namespace halvorix::importer {

// The lines are views into `text`, which has to outlive the report. A final line end adds no empty
// line: "a\nb\n" gives two.
SourceReport::SourceReport(std::string file_name, std::string_view text) : file(std::move(file_name)) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
}

std::string_view SourceReport::trimmed(uint32_t line) const {
  const size_t at = line == 0 ? 0 : line - 1;
  return at < lines.size() ? base::trim_unicode_space(lines[at]) : std::string_view();
}

// Dropping the list marker lets `- uses: x` be found by `uses:`.
std::string_view line_content(std::string_view line) {
  std::string_view t = base::trim_unicode_space(line);
  if (t.starts_with("- ")) t.remove_prefix(2);
  return t;
}

void note_line(SourceReport& r, uint32_t line, LineHow how, std::string note) {
  ImportLine l{.file = r.file, .text = std::string(r.trimmed(line)), .note = std::move(note), .line = line, .how = how};
  // Compares whole entries, so a line can appear again with another note but not with the same
  // one.
  for (const ImportLine& have : r.report)
    if (have == l) return;
  r.report.push_back(std::move(l));
}

void note_probe(SourceReport& r, std::string_view probe, LineHow how, std::string note) {
  for (size_t i = r.cursor; i < r.lines.size(); ++i)
    if (line_content(r.lines[i]).starts_with(probe)) {
      r.cursor = static_cast<uint32_t>(i + 1);
      note_line(r, r.cursor, how, std::move(note));
      return;
    }
  note_line(r, r.cursor == 0 ? 1 : r.cursor, how, std::move(note));
}

// Only the first hit counts: if it lies at or past `bound`, `def` is returned, since later hits
// would lie further still.
uint32_t find_key_line(const SourceReport& r, std::string_view key, uint32_t def, uint32_t bound, bool bounded) {
  const std::string prefix = std::string(key) + ":";
  for (size_t i = r.cursor; i < r.lines.size(); ++i)
    if (line_content(r.lines[i]).starts_with(prefix)) {
      const auto line = static_cast<uint32_t>(i + 1);
      return bounded && line >= bound ? def : line;
    }
  return def;
}

std::optional<uint32_t> top_level_line(const SourceReport& r, std::string_view key) {
  const std::string prefix = std::string(key) + ":";
  // Lines are not trimmed here, so an indented key of the same name does not match.
  for (size_t i = 0; i < r.lines.size(); ++i)
    if (r.lines[i].starts_with(prefix)) return static_cast<uint32_t>(i + 1);
  return std::nullopt;
}

// `from` is itself searched, unlike the cursor's line in the searches above; 0 means the same as
// 1.
std::optional<uint32_t> line_containing(const SourceReport& r, uint32_t from, std::string_view text) {
  for (size_t i = from == 0 ? 0 : from - 1; i < r.lines.size(); ++i)
    if (r.lines[i].find(text) != std::string_view::npos) return static_cast<uint32_t>(i + 1);
  return std::nullopt;
}

std::optional<uint32_t> line_starting(const SourceReport& r, uint32_t from, std::string_view prefix) {
  for (size_t i = from == 0 ? 0 : from - 1; i < r.lines.size(); ++i)
    if (line_content(r.lines[i]).starts_with(prefix)) return static_cast<uint32_t>(i + 1);
  return std::nullopt;
}

}  // namespace halvorix::importer
