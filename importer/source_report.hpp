#pragma once
// The report of one workflow file while it is converted: its lines, a cursor
// that follows the conversion forward through the file, and the ways a
// decision finds the line it is reported against.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "importer/import_types.hpp"

namespace halvorix::importer {

struct SourceReport {
  std::string file;
  std::vector<std::string_view> lines;  // views into the source text, without "\r\n"
  uint32_t cursor = 0;                  // the line last located by a probe; 0 at the start
  std::vector<ImportLine> report;

  SourceReport(std::string file_name, std::string_view text);
  size_t count() const { return lines.size(); }
  // The trimmed text of a line (line 0 read as line 1; "" past the end).
  std::string_view trimmed(uint32_t line) const;
};

// A line trimmed, then without a leading "- ".
std::string_view line_content(std::string_view line);

// Adds a line at `line` unless an equal one is there.
void note_line(SourceReport& r, uint32_t line, LineHow how, std::string note);
// Finds the first line after the cursor whose content starts with `probe`,
// moves the cursor there and notes it; none found: the note goes on the
// cursor's line (line 1 at the start) and the cursor stays.
void note_probe(SourceReport& r, std::string_view probe, LineHow how, std::string note);
// The first line after the cursor whose content starts with "{key}:"; `def`
// when there is none, or (bounded) when it is at or past `bound`.
uint32_t find_key_line(const SourceReport& r, std::string_view key, uint32_t def, uint32_t bound, bool bounded);
// The first line from line 1 that begins, unindented, with "{key}:".
std::optional<uint32_t> top_level_line(const SourceReport& r, std::string_view key);
// The first line numbered `from` or later that holds `text` anywhere.
std::optional<uint32_t> line_containing(const SourceReport& r, uint32_t from, std::string_view text);
// The first line numbered `from` or later whose content starts with `prefix`.
std::optional<uint32_t> line_starting(const SourceReport& r, uint32_t from, std::string_view prefix);

}  // namespace halvorix::importer
