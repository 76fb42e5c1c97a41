/*
 * Cuts workflow text at its `${{ }}` expressions into pieces, and renders the pieces as plain text
 * or as a double-quoted shell word. The kind of a piece carries the quoting decision from
 * substitute_expressions to the renderers: literals are escaped inside double quotes, variables
 * and raw text are not. Expressions without a value at import are gathered in `left`, which
 * report_left_as_written turns into notes. github_exports works on text that is already joined, so
 * it finds the variables that substitution put there.
 */
#include "importer/substitution.hpp"

#include <fmt/core.h>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace halvorix::importer {

namespace detail_substitution {

// The expressions that become variables of the check environment.
std::optional<TextPiece> variable_of(std::string_view expr, const EvalContext& ctx) {
  // Lower case serves the fixed names only. The `env.` test below uses the text as written, so
  // `ENV.NAME` is not taken as a variable.
  const std::string lower = base::ascii_lower(expr);
  struct Row {
    std::string_view expr, var;
  };
  static constexpr Row kRows[] = {
      {"github.sha", "HALVORIX_COMMIT"},      {"runner.temp", "RUNNER_TEMP"},
      {"github.run_id", "HALVORIX_COMMIT"},   {"github.workspace", "GITHUB_WORKSPACE"},
      {"github.repository", "HALVORIX_REPO"}, {"github.run_number", "HALVORIX_COMMIT"},
  };
  // The whole expression has to match; `github.sha == 'x'` goes on to the evaluator.
  for (const Row& r : kRows)
    if (lower == r.expr) return TextPiece{TextPiece::Kind::variable, std::string(r.var)};
  // For other events head_ref is left to the evaluator, which gives an empty text.
  if (lower == "github.head_ref" && ctx.event.kind == EventKind::move)
    return TextPiece{TextPiece::Kind::variable, "HALVORIX_FROM"};
  if (expr.starts_with("env.") && expr.size() > 4) {
    const std::string_view name = expr.substr(4);
    bool plain = true;
    for (char c : name)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) plain = false;
    // The doubled braces are fmt's escapes, so NAME gives `${NAME}`. A name with a dash or a dot
    // is not plain and goes to the evaluator.
    if (plain) return TextPiece{TextPiece::Kind::raw, fmt::format("${{{}}}", name)};
  }
  return std::nullopt;
}

// Dropping empty text means that a value made of one expression yields a single piece.
void add_literal(Pieces& out, std::string_view text) {
  if (!text.empty()) out.push_back(TextPiece{TextPiece::Kind::literal, std::string(text)});
}

}  // namespace detail_substitution

// Walks the text from left to right: `echo ${{ github.sha }}` gives the literal `echo `, then the
// variable HALVORIX_COMMIT, and the empty rest adds nothing.
Pieces substitute_expressions(std::string_view text, const EvalContext& ctx, std::vector<std::string>& left) {
  Pieces out;
  size_t at = 0;
  while (true) {
    const size_t open = text.find("${{", at);
    if (open == std::string_view::npos) {
      detail_substitution::add_literal(out, text.substr(at));
      return out;
    }
    detail_substitution::add_literal(out, text.substr(at, open - at));
    const size_t close = text.find("}}", open + 3);
    // An unclosed `${{` is ordinary text: it becomes a literal, so its `$` is escaped in double
    // quotes, and it is not added to `left`.
    if (close == std::string_view::npos) {
      detail_substitution::add_literal(out, text.substr(open));
      return out;
    }
    // Keeps the inner blanks exactly, because the report later searches the source lines for this
    // same text.
    const std::string_view written = text.substr(open, close + 2 - open);
    const std::string_view expr = base::trim_unicode_space(text.substr(open + 3, close - open - 3));
    at = close + 2;
    if (auto var = detail_substitution::variable_of(expr, ctx)) {
      out.push_back(std::move(*var));
      continue;
    }
    // Text that does not parse, or whose value has no text at import, falls through to the raw
    // piece below.
    if (auto parsed = parse_expression(expr)) {
      if (auto t = value_text(eval_expression(ctx, *parsed))) {
        detail_substitution::add_literal(out, *t);
        continue;
      }
    }
    out.push_back(TextPiece{TextPiece::Kind::raw, std::string(written)});
    left.emplace_back(written);
  }
}

// Nothing is escaped here, so a `$x` written in a script is still there for the step's shell to
// expand.
std::string join_pieces(const Pieces& pieces) {
  std::string out;
  for (const TextPiece& p : pieces) {
    if (p.kind == TextPiece::Kind::variable) out += fmt::format("${{{}}}", p.text);
    else out += p.text;
  }
  return out;
}

std::string double_quote_pieces(const Pieces& pieces) {
  std::string out = "\"";
  for (const TextPiece& p : pieces) {
    if (p.kind == TextPiece::Kind::variable) {
      out += fmt::format("${{{}}}", p.text);
    } else if (p.kind == TextPiece::Kind::raw) {
      // Left unescaped so that `${NAME}` from an env expression still expands.
      out += p.text;
    } else {
      for (char c : p.text) {
        // These four characters stay special inside double quotes: the literal `$x` is written
        // `\$x`.
        if (c == '"' || c == '$' || c == '\\' || c == '`') out += '\\';
        out += c;
      }
    }
  }
  out += '"';
  return out;
}

std::string single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // A single-quoted word cannot hold its own quote, so the word is closed, an escaped quote
    // added and the word opened again.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

void report_left_as_written(SourceReport& r, const std::vector<std::string>& left, uint32_t start, uint32_t fallback) {
  for (const std::string& expr : left) {
    // An expression used twice finds the same first line both times, and note_line drops the equal
    // second note. One that spans a line break is on no single line and takes the fallback.
    const uint32_t line = line_containing(r, start, expr).value_or(fallback);
    if (expr.find("secrets.") != std::string::npos)
      note_line(r, line, LineHow::not_mapped,
                fmt::format("{}: secrets are not given to checks; left as written, so the step fails until it no "
                            "longer needs it",
                            expr));
    else
      note_line(r, line, LineHow::not_mapped, fmt::format("{}: known only on Actions; left as written", expr));
  }
}

// A mention anywhere in the scripts is enough, and one name turns on all four files.
bool uses_github_files(std::string_view scripts) {
  for (std::string_view name : {"GITHUB_ENV", "GITHUB_PATH", "GITHUB_OUTPUT", "GITHUB_STEP_SUMMARY"})
    if (scripts.find(name) != std::string_view::npos) return true;
  return false;
}

namespace detail_substitution {

// Reads what the steps wrote to $GITHUB_ENV (NAME=value lines, and
// NAME<<DELIMITER blocks), exports it and empties the file.
constexpr std::string_view kGithubEnvReader = R"(halvorix_github_env() {
  while IFS= read -r halvorix_line || [ -n "$halvorix_line" ]; do
    halvorix_key="${halvorix_line%%<<*}"
    if [ "$halvorix_key" != "$halvorix_line" ] && [ "${halvorix_key#*=}" = "$halvorix_key" ]; then
      halvorix_delim="${halvorix_line#*<<}"
      halvorix_value=""
      halvorix_first=1
      while IFS= read -r halvorix_line && [ "$halvorix_line" != "$halvorix_delim" ]; do
        if [ "$halvorix_first" = 1 ]; then
          halvorix_value="$halvorix_line"
          halvorix_first=0
        else
          halvorix_value="$halvorix_value
$halvorix_line"
        fi
      done
      export "$halvorix_key=$halvorix_value"
    elif [ "${halvorix_line#*=}" != "$halvorix_line" ]; then
      export "${halvorix_line%%=*}=${halvorix_line#*=}"
    fi
  done < "$GITHUB_ENV"
  : > "$GITHUB_ENV"
})";

}  // namespace detail_substitution

std::vector<std::string> github_exports(const ImportEvent& event, std::string_view target, std::string_view texts,
                                        std::string_view scripts) {
  const EventKind k = event.kind;
  const std::string t(target);
  // A tag event is reported as a push, like a branch push.
  std::string event_name = k == EventKind::move                                ? "pull_request"
                           : k == EventKind::schedule                          ? "schedule"
                           : k == EventKind::manual                            ? "workflow_dispatch"
                                                                               : "push";
  // The values are ready shell text. Those in double quotes expand when the check runs, while the
  // target is fixed now: a push to main gives 'refs/heads/main', and change 7 gives
  // refs/pull/7/merge.
  const std::pair<std::string_view, std::string> vars[] = {
      {"GITHUB_WORKSPACE", "\"$PWD\""},
      {"RUNNER_TEMP", "\"${TMPDIR:-/tmp}\""},
      {"GITHUB_SHA", "\"$HALVORIX_COMMIT\""},
      {"GITHUB_REPOSITORY", "\"$HALVORIX_REPO\""},
      {"RUNNER_OS", "Linux"},
      {"GITHUB_REF_NAME", k == EventKind::move  ? "\"${HALVORIX_CHANGE:-0}/merge\""
                          : k == EventKind::tag ? "\"$HALVORIX_TAG\""
                                                : single_quote(t)},
      {"GITHUB_REF", k == EventKind::move  ? "\"refs/pull/${HALVORIX_CHANGE:-0}/merge\""
                     : k == EventKind::tag ? "\"refs/tags/$HALVORIX_TAG\""
                                           : single_quote("refs/heads/" + t)},
      {"GITHUB_EVENT_NAME", event_name},
      {"GITHUB_BASE_REF", k == EventKind::move ? single_quote(t) : "''"},
      {"GITHUB_HEAD_REF", k == EventKind::move ? "\"$HALVORIX_FROM\"" : "''"},
  };
  std::vector<std::string> out;
  // This is a substring search, so a text that reads GITHUB_REF_NAME also exports GITHUB_REF.
  for (const auto& [name, value] : vars)
    if (texts.find(name) != std::string_view::npos) out.push_back(fmt::format("export {}={}", name, value));
  if (uses_github_files(scripts)) {
    out.emplace_back(
        "export GITHUB_ENV=\"$(mktemp)\" GITHUB_PATH=\"$(mktemp)\" GITHUB_OUTPUT=\"$(mktemp)\" "
        "GITHUB_STEP_SUMMARY=\"$(mktemp)\"");
    // Defines the function that build_check_script calls after each step. A `<<` opens a block
    // only if no `=` stands before it: `URL=a<<b` is read as a plain assignment with the value
    // `a<<b`.
    out.emplace_back(detail_substitution::kGithubEnvReader);
  }
  return out;
}

}  // namespace halvorix::importer
