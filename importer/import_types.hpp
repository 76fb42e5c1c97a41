#pragma once
// The workflow import: the table of importers, what passes between a caller
// and an importer (the workflow files in, a branch file and its line-by-line
// report out) and the report's shown forms. Pure: nothing here reads a file,
// the network or the clock. Called by the `import` command and the
// `import_workflow` op.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/branch_file.hpp"

namespace halvorix::importer {

// How a workflow line was carried over.
enum class LineHow : uint8_t {
  mapped,      // carried into the branch file
  dropped,     // left out, with no effect on the check result
  not_mapped,  // not carried over, and it may change a result
};
// "mapped", "dropped", "NOT MAPPED".
std::string_view how_word(LineHow how);

// One report line.
struct ImportLine {
  std::string file;  // the source's name
  std::string text;  // the workflow line, trimmed
  std::string note;
  uint32_t line = 0;  // from 1
  LineHow how = LineHow::mapped;
  friend bool operator==(const ImportLine&, const ImportLine&) = default;
};
// "{file}:{line}: {text} | {how}: {note}".
std::string import_line_text(const ImportLine& line);

// One workflow handed to an importer.
struct WorkflowSource {
  std::string name;  // as the caller gave it
  std::string text;  // the whole file, UTF-8
};

struct ImportResult {
  config::BranchFile branch;  // as read back from `yaml`
  std::string yaml;           // ready to be saved as `.ci/<to>.yaml`
  std::vector<ImportLine> lines;
  size_t checks() const { return branch.checks.size(); }
};

using ConvertFn = Result<ImportResult> (*)(const std::vector<WorkflowSource>& sources, std::string_view to);

struct Importer {
  std::string_view name;   // compared byte for byte
  std::string_view title;  // shown when importers are listed
  ConvertFn convert = nullptr;
};

// Every importer, in table order.
std::span<const Importer> importers();
// The row named exactly `name`, or "`{}` is not an importer ({names})".
Result<const Importer*> find_importer(std::string_view name);
// The lines not mapped, in order.
std::vector<const ImportLine*> unmapped_import_lines(const ImportResult& result);
// "{} checks; {} lines mapped, {} dropped (no effect on the check result), {}
// not mapped{}" (no line end), with the warning suffix when any line is not
// mapped.
std::string import_summary(const ImportResult& result);

}  // namespace halvorix::importer
