/*
 * Turns the JSON arguments of a run into a RunArgs. read_run_args goes through the members in a
 * fixed order with one helper for each kind, so a call with two mistakes hears only of the earlier
 * one. Words for a step are checked against the chosen steps last, once both are known. The name
 * rules keep no state, and check_ref_name applies is_step_name to each part between slashes.
 */
#include "daemon/runs/run_args.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "daemon/service/moves/small_moves.hpp"
#include "exec/shell_quote.hpp"
#include "forge/forge_helpers.hpp"

namespace halvorix::daemon {

namespace detail_run_args {

using nlohmann::json;

// The pointer looks into `args` and is good only while that lives. A JSON null is returned as a
// member, so callers test for it.
const json* member(const json& args, const char* name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

// A non-empty string member, else none.
std::optional<std::string> given_text(const json& args, const char* name) {
  // Another type counts as not given, so `"repo": 5` is refused as missing, not as mistyped.
  const json* m = member(args, name);
  if (!m || !m->is_string()) return std::nullopt;
  std::string text = m->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::string trimmed(std::string_view text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

bool is_hex_text(std::string_view text) {
  return text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

Result<RunSelection> read_steps(const json& args) {
  const json* steps = member(args, "steps");
  // Null and the empty string count as not given, but an empty list does not: it goes on and is
  // refused further down for naming nothing.
  const bool steps_given = steps && !steps->is_null() && !(steps->is_string() && steps->get<std::string>().empty());
  std::optional<std::string> script = given_text(args, "script");
  if (steps_given && script) return fail("give `steps` or `script`, not both");
  if (script) return RunSelection(ScriptStep{std::move(*script)});
  if (!steps_given) return RunSelection(EveryCheck{});
  NamedSteps named;
  if (steps->is_string()) {
    std::string_view text = steps->get_ref<const std::string&>();
    // Only the first colon splits off the file: `ci: test, lint` gives file `ci` with steps `test`
    // and `lint`. `ci:` alone is a file with no steps, while `:test` has an empty file name, which
    // is_step_name refuses.
    if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
      named.file = trimmed(text.substr(0, colon));
      text = text.substr(colon + 1);
    }
    size_t at = 0;
    while (at <= text.size()) {
      // With no comma left the end of the text stands in for it, so `at` becomes size + 1 and the
      // loop ends. Empty items are dropped, so `a,,b` gives two names.
      const size_t comma = std::min(text.find(',', at), text.size());
      std::string item = trimmed(text.substr(at, comma - at));
      if (!item.empty()) named.names.push_back(std::move(item));
      at = comma + 1;
    }
  } else if (steps->is_array()) {
    for (const json& e : *steps) {
      if (!e.is_string()) return fail("`steps` lists step names");
      named.names.push_back(trimmed(e.get_ref<const std::string&>()));
    }
  } else {
    return fail("`steps` is a .ci file's name or a list of step names");
  }
  if (named.file && !is_step_name(*named.file)) return fail("`{}` is not a .ci file's name", *named.file);
  for (const std::string& name : named.names)
    if (!is_step_name(name)) return fail("`{}` is not a step name", name);
  if (!named.file && named.names.empty()) return fail("`steps` names no file and no step (give none for every check)");
  return RunSelection(std::move(named));
}

Result<std::optional<uint64_t>> read_timeout(const json& args) {
  const json* t = member(args, "timeout");
  if (!t || t->is_null()) return std::optional<uint64_t>();
  constexpr std::string_view refused = "`timeout` is seconds, at least 1";
  double secs = 0;
  if (t->is_string()) {
    const std::string text = trimmed(t->get_ref<const std::string&>());
    if (text.empty()) return std::optional<uint64_t>();
    char* end = nullptr;
    secs = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0') return fail("{}", refused);
  } else if (t->is_number()) {
    secs = t->get<double>();
  } else {
    return fail("{}", refused);
  }
  // strtod also takes `inf` and `nan`, which are refused here.
  if (!std::isfinite(secs) || secs < 1) return fail("{}", refused);
  // A double this large may not fit 64 bits, and casting it would be undefined, so it becomes the
  // largest value. Below that the fraction is dropped: 90.7 gives 90.
  if (secs >= 1.8e19) return std::optional<uint64_t>(UINT64_MAX);
  return std::optional<uint64_t>(static_cast<uint64_t>(secs));
}

Result<std::vector<std::string>> read_words(const json& args) {
  const json* a = member(args, "args");
  std::vector<std::string> words;
  if (!a || a->is_null()) return words;
  if (a->is_string()) {
    // Splits at white space only and knows no quotes: `-k "a b"` gives `-k`, `"a` and `b"`. A word
    // with a blank in it needs the list form.
    const std::string& text = a->get_ref<const std::string&>();
    size_t at = 0;
    while (at < text.size()) {
      while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
      size_t end = at;
      while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
      if (end > at) words.push_back(text.substr(at, end - at));
      at = end;
    }
  } else if (a->is_array()) {
    for (const json& e : *a) {
      if (!e.is_string()) return fail("`args` lists words");
      words.push_back(e.get<std::string>());
    }
  } else {
    return fail("`args` is a list of words or a string");
  }
  for (const std::string& w : words)
    if (w.find('\n') != std::string::npos || w.find('\0') != std::string::npos)
      return fail("`args` holds a word with a newline or a NUL");
  return words;
}

Result<std::optional<RunUpload>> read_upload(const json& args) {
  std::optional<std::string> bundle = given_text(args, "bundle");
  std::optional<std::string> commit = given_text(args, "commit");
  if (!bundle && !commit) return std::optional<RunUpload>();
  if (!bundle || !commit) return fail("an upload gives `bundle` and `commit` together");
  if (commit->size() != 40 || !is_hex_text(*commit)) return fail("`commit` is a full commit id");
  std::optional<std::string> bytes = forge::base64_decode(*bundle);
  if (!bytes) return fail("`bundle` is not base64");
  if (bytes->size() > kMostBundleBytes) return fail("the bundle is over {} MiB", kMostBundleBytes / 1048576);
  RunUpload upload;
  upload.bundle = std::move(*bytes);
  upload.commit = base::ascii_lower(*commit);
  return std::optional<RunUpload>(std::move(upload));
}

}  // namespace detail_run_args

Result<RunArgs> read_run_args(const nlohmann::json& args) {
  using namespace detail_run_args;
  RunArgs out;
  std::optional<std::string> repo = given_text(args, "repo");
  if (!repo) return fail("`repo` is required");
  const size_t slash = repo->find('/');
  if (slash == std::string::npos || !is_safe_name(std::string_view(*repo).substr(0, slash)) ||
      !is_safe_name(std::string_view(*repo).substr(slash + 1)))
    return fail("`{}` is not owner/name", *repo);
  out.repo = std::move(*repo);
  std::optional<std::string> ref = given_text(args, "ref");
  if (!ref) return fail("`ref` is required");
  HX_TRY(check_ref_name(*ref));
  out.ref = std::move(*ref);
  HX_ASSIGN(out.steps, read_steps(args));
  if (std::optional<std::string> backend = given_text(args, "backend"); backend && *backend != "auto")
    out.backend = std::move(*backend);
  HX_ASSIGN(out.timeout, read_timeout(args));
  HX_ASSIGN(out.args, read_words(args));
  HX_ASSIGN(out.upload, read_upload(args));
  // A script takes any words. Without one, `steps` must hold exactly one name; `ci:` with words is
  // refused too, since it names a file but no step.
  if (!out.args.empty() && !std::holds_alternative<ScriptStep>(out.steps)) {
    const auto* named = std::get_if<NamedSteps>(&out.steps);
    if (!named || named->names.size() != 1)
      return fail("`args` go to one step: name exactly one in `steps` (`ci:test`, or `test`)");
  }
  return out;
}

bool is_step_name(std::string_view text) {
  if (text.empty() || text.front() == '-' || text.front() == '.') return false;
  // Spelled-out ranges keep the rule the same in every locale. Colon, comma and slash are outside
  // it, so a name cannot clash with the separators of `steps` or of a ref.
  for (char c : text) {
    const bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
    if (!fine) return false;
  }
  return true;
}

Status check_ref_name(std::string_view text) {
  bool fine = text.size() <= 200 && !text.ends_with(".lock") && text.find("..") == std::string_view::npos;
  // The `<=` lets an empty last part be seen: `a/` has size 2, so after `a` the loop goes on at 2,
  // finds an empty part and refuses. Empty text and `a//b` fail the same way.
  for (size_t at = 0; fine && at <= text.size();) {
    const size_t slash = std::min(text.find('/', at), text.size());
    fine = is_step_name(text.substr(at, slash - at));
    at = slash + 1;
  }
  if (!fine) return fail("`{}` is not a branch or a commit", text);
  return ok();
}

std::string command_with_args(std::string_view command, const std::vector<std::string>& words) {
  std::string out(command);
  for (const std::string& w : words) {
    out += ' ';
    // The command goes in as it is, for the shell to parse; only the words are quoted, so `a b`
    // stays one word.
    out += exec::shell_quote(w);
  }
  return out;
}

}  // namespace halvorix::daemon
