#pragma once
// `${{ }}` inside workflow texts: each expression becomes a shell variable of
// the check environment, its value decided at import time, or stays as
// written (and is reported); the pieces rendered as shell text; and the
// GitHub variables a check's script exports when its steps read them.

#include <string>
#include <string_view>
#include <vector>

#include "importer/expression.hpp"
#include "importer/source_report.hpp"

namespace halvorix::importer {

struct TextPiece {
  enum class Kind : uint8_t { literal, variable, raw };
  Kind kind = Kind::literal;
  std::string text;  // a literal's text, a variable's name, a raw text
};
using Pieces = std::vector<TextPiece>;

// The text cut into pieces; every expression left as written is added to
// `left`, as written from "${{" to "}}".
Pieces substitute_expressions(std::string_view text, const EvalContext& ctx, std::vector<std::string>& left);
// The pieces rendered plainly.
std::string join_pieces(const Pieces& pieces);
// The pieces as one double-quoted shell word.
std::string double_quote_pieces(const Pieces& pieces);
// '...' with each ' written '\''.
std::string single_quote(std::string_view text);

// Reports each expression left as written on the first line from `start` on
// that holds it (else `fallback`).
void report_left_as_written(SourceReport& r, const std::vector<std::string>& left, uint32_t start, uint32_t fallback);

// The export lines of a check's prologue: each GitHub variable that `texts`
// mention, then, when `scripts` write to GitHub's files, their temporary
// files and the reader of GITHUB_ENV.
std::vector<std::string> github_exports(const ImportEvent& event, std::string_view target, std::string_view texts,
                                        std::string_view scripts);
// Whether the steps' scripts write to GITHUB_ENV, GITHUB_PATH, GITHUB_OUTPUT
// or GITHUB_STEP_SUMMARY.
bool uses_github_files(std::string_view scripts);

}  // namespace halvorix::importer
