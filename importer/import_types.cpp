/*
 * Keeps the table of importers with lookup by name, and puts an import's line report into words. A
 * caller finds an importer first, runs it, and passes its ImportResult to the functions below.
 */
#include "importer/import_types.hpp"

#include <fmt/core.h>

#include "importer/github_actions.hpp"

namespace halvorix::importer {

std::string_view how_word(LineHow how) {
  switch (how) {
    case LineHow::mapped: return "mapped";
    case LineHow::dropped: return "dropped";
    case LineHow::not_mapped: return "NOT MAPPED";
  }
  return "mapped";
}

std::string import_line_text(const ImportLine& l) {
  return fmt::format("{}:{}: {} | {}: {}", l.file, l.line, l.text, how_word(l.how), l.note);
}

namespace detail_import_types {

constexpr Importer kImporters[] = {
    {"github", "GitHub Actions workflows", import_github_actions},
};

}  // namespace detail_import_types

std::span<const Importer> importers() { return detail_import_types::kImporters; }

// The match is exact. The pointer leads into the static table, so it stays valid and isn't the
// caller's to free; on failure the error lists the names gathered on the way.
Result<const Importer*> find_importer(std::string_view name) {
  std::string names;
  for (const Importer& i : importers()) {
    if (i.name == name) return &i;
    if (!names.empty()) names += ", ";
    names += i.name;
  }
  return fail("`{}` is not an importer ({})", name, names);
}

// The pointers lead into result.lines, so they must not outlive the result or a change to that
// vector.
std::vector<const ImportLine*> unmapped_import_lines(const ImportResult& result) {
  std::vector<const ImportLine*> out;
  for (const ImportLine& l : result.lines)
    if (l.how == LineHow::not_mapped) out.push_back(&l);
  return out;
}

std::string import_summary(const ImportResult& result) {
  size_t mapped = 0, dropped = 0;
  for (const ImportLine& l : result.lines) {
    if (l.how == LineHow::mapped) ++mapped;
    else if (l.how == LineHow::dropped) ++dropped;
  }
  const size_t unmapped = unmapped_import_lines(result).size();
  // The closing warning appears only when at least one line is unmapped.
  return fmt::format("{} checks; {} lines mapped, {} dropped (no effect on the check result), {} not mapped{}",
                     result.checks(), mapped, dropped, unmapped,
                     unmapped ? ": until each is handled, the file does not do what the workflows do" : "");
}

}  // namespace halvorix::importer
