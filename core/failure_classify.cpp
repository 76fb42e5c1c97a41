/*
 * Turns a failure into a signature, made of a fingerprint, a fix and a class, and wraps that
 * signature in a fact. The failure's kind settles stalls, wrong reds and conflicts without reading
 * the text; the other kinds go through text rules in a fixed order where the first match wins, so
 * moving a rule can change fingerprints. classify_failure and failure_signature_fact both take
 * their text from rules_text and their verdict from classify_text, so they agree on the same
 * input. The tables in kRules feed the rules on lock files and missing tools.
 */
#include "core/failure_classify.hpp"

#include <string.h>

#include <algorithm>
#include <optional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/failure_signature.hpp"
#include "core/shown_text.hpp"

namespace halvorix::core {

namespace detail_failure_classify {

// The classifier's rules: lock files whose conflicts are mechanical, the
// subcommands whose absence names a tool, and the checks that judge nothing
// without one.
constexpr std::string_view kRules = R"({
  "lockfiles": ["Cargo.lock", "package-lock.json", "yarn.lock", "pnpm-lock.yaml", "poetry.lock", "go.sum"],
  "subcommand_tools": [["no such command: ", "cargo-"]],
  "judged_nothing_tools": {"deny": "cargo-deny"}
})";

// Parsed once, on first use, and kept for the life of the program, so the pointers rule() hands
// out stay valid. Exceptions are off: text that does not parse gives a value that is not an
// object, rule() then returns null, and the rules that need a table do not match.
const nlohmann::json& rules() {
  static const nlohmann::json parsed = nlohmann::json::parse(kRules, nullptr, false);
  return parsed;
}

const nlohmann::json* rule(std::string_view name) {
  const nlohmann::json& r = rules();
  if (!r.is_object()) return nullptr;
  auto it = r.find(name);
  return it == r.end() ? nullptr : &*it;
}

size_t find_in(std::string_view hay, std::string_view needle, size_t from = 0) {
  // Callers search on from one past the last hit, which can lie beyond the end; without this check
  // the length below would wrap around.
  if (from > hay.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  const void* at = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return at ? static_cast<size_t>(static_cast<const char*>(at) - hay.data()) : std::string_view::npos;
}

bool word_char_before(std::string_view text, size_t at) {
  if (at == 0) return false;
  // Steps back over at most three continuation bytes to the start of the character. For the two
  // bytes C3 A9 before at = 2, start goes from 1 to 0, and the length check confirms that the
  // character ends exactly at `at`.
  size_t start = at - 1;
  while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const base::Utf8Char c = base::utf8_decode_at(text, start);
  return c.ok && start + c.len == at && (c.cp == '_' || base::is_unicode_alnum(c.cp));
}

bool word_char_at(std::string_view text, size_t at) {
  if (at >= text.size()) return false;
  const base::Utf8Char c = base::utf8_decode_at(text, at);
  return c.ok && (c.cp == '_' || base::is_unicode_alnum(c.cp));
}

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '`' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '`' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// The text without the daemon's own lines.
std::string own_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    // The newline stays with its line, so kept lines are copied byte for byte and a dropped line
    // takes its newline with it.
    size_t nl = text.find('\n', at);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(at, end - at);
    if (!is_daemon_line(base::trim_unicode_space_start(line))) out.append(line);
    at = end;
  }
  return out;
}

// Rule 4: a tool named missing, by the shell or by a tool's subcommand.
std::optional<std::string> missing_tool(std::string_view text, std::string_view ascii_lower) {
  // The position found in the lowered copy is used to cut the original text, which holds only
  // because ASCII lowering keeps every byte in place. A Unicode-lowered copy can differ in length
  // and must not be passed here.
  if (const size_t p = find_in(ascii_lower, ": command not found"); p != std::string_view::npos) {
    const std::string_view before = text.substr(0, p);
    size_t start = 0;
    for (size_t i = 0; i < before.size();) {
      if (before[i] == ':') {
        start = ++i;
      } else if (const size_t n = base::unicode_space_at(before, i)) {
        start = i += n;
      } else {
        ++i;
      }
    }
    const std::string_view name = strip_quotes(before.substr(start));
    if (name.empty()) return std::nullopt;
    return std::string(name);
  }
  const nlohmann::json* pairs = rule("subcommand_tools");
  if (!pairs || !pairs->is_array()) return std::nullopt;
  for (const nlohmann::json& pair : *pairs) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return std::nullopt;
    const std::string& pattern = pair[0].get_ref<const std::string&>();
    // The patterns in the table must be in lower case, as they are looked up in the lowered text.
    // "no such command: `deny`" gives cargo-deny, the table's prefix joined to the word without
    // its quotes.
    const size_t p = find_in(ascii_lower, pattern);
    if (p == std::string_view::npos) continue;
    const std::vector<std::string_view> words = base::unicode_words(text.substr(p + pattern.size()), 1);
    if (words.empty()) return std::nullopt;
    return pair[1].get<std::string>() + std::string(strip_quotes(words.front()));
  }
  return std::nullopt;
}

// Rule 8: a configuration line between backquotes.
std::optional<std::string> config_line(std::string_view text) {
  size_t at = 0;
  for (;;) {
    const size_t tick = text.find('`', at);
    const std::string_view piece = text.substr(at, tick == std::string_view::npos ? std::string_view::npos : tick - at);
    // The text is cut at each backquote and the first piece that begins with the key is returned
    // whole: "set `run_as: ci` first" gives "run_as: ci".
    if (piece.size() >= 8 && piece.starts_with("run_as: ")) return std::string(piece);
    if (tick == std::string_view::npos) return std::nullopt;
    at = tick + 1;
  }
}

bool all_lockfiles(const std::vector<std::string>& paths) {
  const nlohmann::json* locks = rule("lockfiles");
  // No paths means no proof that the conflict is mechanical, so the answer is false rather than
  // true for an empty list.
  if (paths.empty() || !locks || !locks->is_array()) return false;
  for (const std::string& path : paths) {
    const size_t slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only the last part of the path is compared, with exact case, so web/yarn.lock counts in any
    // directory, and one path outside the table makes the whole conflict an ordinary one.
    if (std::find(locks->begin(), locks->end(), nlohmann::json(last)) == locks->end()) return false;
  }
  return true;
}

Signature sig(std::string fingerprint, SignatureFix fix, FailureClass klass) {
  return Signature{std::move(fingerprint), std::move(fix), klass};
}

// The text the rules read: an infrastructure failure's whole message, any
// other failure's text without the daemon's lines.
std::string rules_text(const FailureInput& in) { return in.kind == "infra" ? in.text : own_lines(in.text); }

Signature classify_text(const FailureInput& in, const std::string& text);

}  // namespace detail_failure_classify

std::string_view fix_word(const SignatureFix& fix) {
  if (std::holds_alternative<FixFixable>(fix)) return "fixable";
  if (std::holds_alternative<FixSuggest>(fix)) return "suggest";
  return "none";
}

bool contains_word(std::string_view text, std::string_view word) {
  using namespace detail_failure_classify;
  // A hit inside a longer word is passed over and the search goes on one byte later. For "oom" in
  // "room oom" the hit at 1 follows an r and is rejected, and the one at 5 counts.
  for (size_t at = find_in(text, word); at != std::string_view::npos; at = find_in(text, word, at + 1))
    if (!word_char_before(text, at) && !word_char_at(text, at + word.size())) return true;
  return false;
}

Signature classify_failure(const FailureInput& in) {
  return detail_failure_classify::classify_text(in, detail_failure_classify::rules_text(in));
}

Signature detail_failure_classify::classify_text(const FailureInput& in, const std::string& text) {
  using C = FailureClass;
  const std::string& check = in.check;
  if (in.kind == "stall") return sig(fmt::format("stall:{}", check), FixNone{}, C::us);
  if (in.kind == "wrong_red") return sig(fmt::format("wrong-red:{}", check), FixNone{}, C::us);
  if (in.kind == "conflict") {
    // Lock files are tested before the push result, so a conflict in lock files alone keeps its
    // fingerprint whatever became of the push. After that an empty `push` leads to the tenant's
    // own conflict.
    if (all_lockfiles(in.paths)) return sig("lockfile-conflict", FixFixable{}, C::us);
    if (in.push == "pushed") return sig("conflict:settled", FixFixable{}, C::us);
    if (!in.push.empty()) return sig("conflict:push-refused", FixNone{}, C::us);
    if (!check.empty()) return sig(fmt::format("conflict:{}", check), FixNone{}, C::yours);
    return sig("conflict", FixNone{}, C::yours);
  }

  // Two lowered copies are needed: the Unicode one for plain matching, the ASCII one for
  // missing_tool, which needs matching positions.
  const std::string lower = base::unicode_lower(text);
  const std::string ascii = base::ascii_lower(text);
  auto contains = [&](std::string_view t) { return find_in(lower, t) != std::string_view::npos; };
  auto word = [&](std::string_view t) { return contains_word(lower, t); };

  // Stands before the infra rules, so an infrastructure failure that names a missing command is
  // grey rather than the system's own.
  if (auto tool = missing_tool(text, ascii)) return sig(fmt::format("missing-tool:{}", *tool), FixNone{}, C::grey);
  if (in.kind == "infra") {
    // An underscore is a word character, so the word test for oom does not match oom_kill, which
    // is why that one is searched as plain text. Memory goes before time: a text with both signs
    // is oom.
    if (contains("out of memory") || word("oom") || word("oomkilled") || contains("oom_kill") ||
        contains("signal: 9") || contains("(killed)"))
      return sig("oom", FixNone{}, C::us);
    if (word("terminated") || word("timed out") || word("timeout")) return sig("timeout", FixNone{}, C::us);
  }
  // A check listed in the table gets the name of its tool: deny gives missing-tool:cargo-deny, the
  // same fingerprint as an unknown deny subcommand above. Other checks fall to the next line. An
  // infra failure that matched nothing above also reaches this point.
  const bool judged_nothing = contains("judged nothing");
  if (judged_nothing)
    if (const nlohmann::json* tools = rule("judged_nothing_tools"); tools && tools->is_object())
      if (auto it = tools->find(check); it != tools->end() && it->is_string())
        return sig(fmt::format("missing-tool:{}", it->get<std::string>()), FixNone{}, C::grey);
  if (judged_nothing) return sig(fmt::format("judged-nothing:{}", check), FixNone{}, C::grey);
  // Reads the text as written, not the lowered copy, because the line is handed on as the
  // suggested fix.
  if (auto line = config_line(text)) return sig("config:run-as", FixSuggest{std::move(*line)}, C::yours);
  if (contains("too (standing)")) return sig("standing-red-on-target", FixNone{}, C::yours);
  if (contains("regression past")) return sig(fmt::format("regression:{}", check), FixNone{}, C::yours);
  if (word("flaky")) return sig(fmt::format("flaky:{}", check), FixNone{}, C::yours);
  // Tested before the fmt check, so a fmt run that could not compile is reported as a compile
  // error and not as a fixable formatting difference.
  if (contains("could not compile")) return sig(fmt::format("compile-error:{}", check), FixNone{}, C::yours);
  if (check == "fmt") return sig("fmt-diff", FixFixable{}, C::yours);
  if (contains("test failed, to rerun") || contains("test result: failed"))
    return sig(fmt::format("test-failure:{}", check), FixNone{}, C::yours);
  // The fallback, so a failure that matches no rule still gets a fingerprint, one per check.
  return sig(fmt::format("red:{}", check), FixNone{}, C::yours);
}

Fact failure_signature_fact(std::string_view key, uint64_t at, std::string_view repo, std::string_view change,
                            const FailureInput& in, uint64_t minutes_lost) {
  // Built once for both the verdict and the sample, so the sample comes from the same text the
  // rules judged, without the daemon's lines unless the kind is infra.
  const std::string text = detail_failure_classify::rules_text(in);
  const Signature s = detail_failure_classify::classify_text(in, text);
  Fact f = new_fact("signature", at);
  // Replaces the id from new_fact with one made from the key, so writing the same failure again
  // gives the same id and the copies fold into one.
  f.id = fmt::format("sig:{}", key);
  f = fact_with_change(fact_with_repo(std::move(f), repo), change);
  f = fact_with_actor(std::move(f), "engine");
  // Points into `s`, which must outlive its use below; it is null for the other fixes, and "line"
  // is then written as null.
  const auto* suggest = std::get_if<FixSuggest>(&s.fix);
  const std::string sample = redact_sample(text, 400);
  nlohmann::json data = nlohmann::json::object();
  data["check"] = in.check;
  data["class"] = std::string(base::to_word(s.klass));
  data["failure"] = in.kind;
  data["fingerprint"] = s.fingerprint;
  data["fix"] = std::string(fix_word(s.fix));
  data["line"] = suggest ? nlohmann::json(suggest->line) : nlohmann::json(nullptr);
  data["minutes_lost"] = minutes_lost;
  data["sample"] = sample;
  data["subject"] = in.subject;
  return fact_with_data(std::move(f), std::move(data));
}

}  // namespace halvorix::core
