/*
 * Turns a move's verdict into facts: a push, a failure signature for each red check that was not
 * blocked, and the verdict itself. move_verdict_facts puts these together, taking the signatures
 * from red_signature_facts, which shares the run's minutes among the failing checks and calls
 * red_check_signature_fact for each. verdict_result_word supplies both the verdict's result and
 * the kind of a signature. correction_facts works from two finished facts instead, a red and a
 * later green, and reads the red's data by the key names that move_verdict_facts writes.
 */
#include "core/verdict_facts.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "core/failure_classify.hpp"
#include "core/move_verdict.hpp"

namespace halvorix::core {

std::string_view verdict_result_word(const MoveVerdict& v) {
  if (v.green) return "green";
  if (red_only_by_config(v)) return "config";
  // Has to come before the infra test: all_of holds for an empty list, so a verdict without checks
  // would come out as "infra".
  if (v.checks.empty()) return "red";
  static constexpr std::string_view infra_words[] = {"green", "reused", "standing", "not affected",
                                                     "judged nothing"};
  // Not green, yet no check has a word outside the list: "green" and "reused" together give
  // "infra", while a single check with some other word makes it "red".
  const bool infra = std::all_of(v.checks.begin(), v.checks.end(), [](const auto& c) {
    return std::find(std::begin(infra_words), std::end(infra_words), c.second) != std::end(infra_words);
  });
  return infra ? "infra" : "red";
}

namespace detail_verdict_facts {

// substr stops at the end of the text, so a text shorter than n comes back whole.
std::string first_bytes(std::string_view text, size_t n) { return std::string(text.substr(0, n)); }

}  // namespace detail_verdict_facts

// True when the line starts with one of the two marks, then the name, then a space or a colon.
// That last test keeps "~ lint-all: ..." from counting as a line about "lint"; a line that ends
// right after the name does not count either.
bool status_line_names(std::string_view name, std::string_view line) {
  // These two forms are turned away before the marks are looked at, so they do not count even when
  // they start with a mark and the name.
  if (line.find(": waits: ") != std::string_view::npos) return false;
  if (line.find(": runs on ") != std::string_view::npos && line.find(" in turn") != std::string_view::npos) return false;
  for (std::string_view mark : {std::string_view("~ "), std::string_view("\u2717 ")}) {
    if (!line.starts_with(mark)) continue;
    const std::string_view rest = line.substr(mark.size());
    if (!rest.starts_with(name)) continue;
    const std::string_view after = rest.substr(name.size());
    if (after.starts_with(' ') || after.starts_with(':')) return true;
  }
  return false;
}


Fact red_check_signature_fact(const MoveVerdict& v, std::string_view check, uint64_t minutes,
                              std::string_view source, std::string_view confidence) {
  FailureInput in;
  // The verdict's word says what kind of red it was; any other word (a
  // green verdict asked about one of its checks) is a plain red.
  const std::string_view word = verdict_result_word(v);
  in.kind = word == "config" || word == "infra" ? std::string(word) : std::string("red");
  in.check = std::string(check);
  // The daemon's lines about the check, then, item by item, the check's
  // repro and the names of what failed, one a line.
  for (const std::string& note : v.notes)
    if (status_line_names(check, note)) in.text += note + "\n";
  // Holds views into the strings of v.items, so v has to stay unchanged until they are joined
  // below.
  std::vector<std::string_view> lines;
  for (const WorkItem& item : v.items) {
    if (item.check != check) continue;
    if (!item.repro.empty()) lines.push_back(item.repro);
    lines.insert(lines.end(), item.failed.begin(), item.failed.end());
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) in.text += '\n';
    in.text += lines[i];
  }
  // This key ends in the check's name and has no config bytes, so it differs from the id that
  // move_verdict_facts gives the verdict fact.
  Fact f = failure_signature_fact(fmt::format("verdict:{}:{}:{}:{}", v.repo, v.head, v.at, check), v.at, v.repo,
                                  v.head, in, minutes);
  f.source = std::string(source);
  f.confidence = std::string(confidence);
  return f;
}

std::vector<Fact> red_signature_facts(const MoveVerdict& v, std::string_view source, std::string_view confidence) {
  std::vector<Fact> out;
  if (v.green || v.reds.empty()) return out;
  std::vector<const std::string*> failing;
  for (const std::string& red : v.reds) {
    // A red with such a note is left out: it gets no signature and takes no share of the minutes.
    const std::string blocked = fmt::format("~ {}: blocked: it needs", red);
    const bool is_blocked =
        std::any_of(v.notes.begin(), v.notes.end(), [&](const std::string& n) { return n.starts_with(blocked); });
    if (!is_blocked) failing.push_back(&red);
  }
  // Also keeps the division below from dividing by zero when every red was blocked.
  if (failing.empty()) return out;
  // Rounds the run up to whole minutes, then divides them evenly, dropping the remainder, with at
  // least 1 for each check. 301 s make 6 minutes, so four failing checks get 1 each; 61 s make 2,
  // and five checks still get 1 each.
  const uint64_t minutes = std::max<uint64_t>(1, (v.secs / 60 + (v.secs % 60 != 0)) / failing.size());
  for (const std::string* red : failing) out.push_back(red_check_signature_fact(v, *red, minutes, source, confidence));
  return out;
}

std::vector<Fact> move_verdict_facts(const MoveVerdict& v, std::string_view source, std::string_view confidence,
                                     bool with_push) {
  std::vector<Fact> out;
  // A seen of 0 gives no push fact, even when one is asked for.
  if (with_push && v.seen != 0) {
    Fact push = new_fact("push", v.seen);
    push.id = fmt::format("seen:{}:{}:{}", v.repo, v.from, v.head);
    push.repo = v.repo;
    push.change = v.head;
    push.source = std::string(source);
    push.confidence = std::string(confidence);
    push.data = nlohmann::json{{"branch", v.from}, {"to", v.to}};
    out.push_back(std::move(push));
  }
  for (Fact& sig : red_signature_facts(v, source, confidence)) out.push_back(std::move(sig));
  Fact f = new_fact("verdict", v.at);
  f.id = fmt::format("verdict:{}:{}:{}:{}", v.repo, v.head, detail_verdict_facts::first_bytes(v.config, 16), v.at);
  f.repo = v.repo;
  f.change = v.head;
  f.actor = "engine";
  f.source = std::string(source);
  f.confidence = std::string(confidence);
  nlohmann::json checks = nlohmann::json::array();
  // An array of pairs keeps the order of v.checks and any repeated name, which an object keyed by
  // name would lose.
  for (const auto& [name, word] : v.checks) checks.push_back(nlohmann::json::array({name, word}));
  f.data = nlohmann::json{{"result", verdict_result_word(v)},
                          {"secs", v.secs},
                          {"backend", v.backend},
                          {"branch", v.from},
                          {"to", v.to},
                          {"commit", v.commit},
                          {"engine", v.engine},
                          {"config", v.config},
                          {"reds", v.reds},
                          {"checks", std::move(checks)},
                          {"culprit", v.culprit ? nlohmann::json(*v.culprit) : nlohmann::json(nullptr)}};
  // The verdict must stay the last fact, because live_verdict_fact takes back().
  out.push_back(std::move(f));
  return out;
}

Fact live_verdict_fact(const MoveVerdict& v) { return move_verdict_facts(v, "live", "exact", false).back(); }

std::vector<Fact> correction_facts(const Fact& red, const Fact& green, std::string_view source) {
  Fact c = new_fact("correction", green.at);
  // Built from the green's repo and change and the red's time, so the same pair gives the same id
  // again, and reds at different times get different ones.
  c.id = fmt::format("wrongred:{}:{}:{}", green.repo, green.change, red.at);
  c.repo = green.repo;
  c.change = green.change;
  c.actor = "engine";
  c.source = std::string(source);
  c.confidence = "inferred";
  // Gives null when the data is not an object or lacks the key, where at() alone would throw.
  auto member = [](const Fact& f, const char* key) {
    return f.data.is_object() && f.data.contains(key) ? f.data.at(key) : nlohmann::json(nullptr);
  };
  c.data = nlohmann::json{{"of_at", red.at},
                          {"red_checks", member(red, "reds")},
                          {"red_engine", member(red, "engine")},
                          {"green_engine", member(green, "engine")},
                          {"how", "a later green on the same inputs"}};
  std::vector<Fact> out;
  const nlohmann::json reds = member(red, "reds");
  // Copied before c is moved away on the next line, since the signature below uses it as its key.
  const std::string key = c.id;
  out.push_back(std::move(c));
  // Just the first red check gets a signature; without a list that starts with a string, the
  // correction stands alone.
  if (reds.is_array() && !reds.empty() && reds[0].is_string()) {
    const nlohmann::json secs = member(red, "secs");
    const uint64_t s = secs.is_number_unsigned() ? secs.get<uint64_t>() : 0;
    FailureInput in;
    in.kind = "wrong_red";
    in.check = reds[0].get<std::string>();
    // Dated by the green but charged with the red's run time: 90 s count 2 minutes. A missing secs
    // counts 0, with no minimum of 1 as in red_signature_facts.
    Fact sig = failure_signature_fact(key, green.at, green.repo, green.change, in, s / 60 + (s % 60 != 0));
    sig.source = std::string(source);
    sig.confidence = "inferred";
    out.push_back(std::move(sig));
  }
  return out;
}

}  // namespace halvorix::core
