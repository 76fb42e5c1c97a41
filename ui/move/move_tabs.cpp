/*
 * Builds the HTML of the move page's Checks, Logs, History and Cost tabs. Each tab reads a
 * `MoveTabInput` with answers fetched before, and calls an operation itself only for what it alone
 * needs: flakes, the logs of checks, or costs. A log fetch gives either JSON or a message to show,
 * and the tabs branch on which one they hold. The Checks and Logs tabs are tied by
 * `first_error_anchor`: links made on the one land on the mark the other sets inside the log.
 * History is made in two steps, first events in time order, then table rows.
 */
#include "ui/move/move_tabs.hpp"

#include "ui/move/move_row_helpers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/move/move_panel.hpp"
#include "ui/rows.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/lists.hpp"
#include "ui/widgets/page_buffer.hpp"
#include "ui/widgets/small.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_move_tabs {

// A null `list` gives an empty result, so callers can pass what `member` found without a test.
// Elements that are neither a string nor an object with a string `name` are skipped.
std::vector<std::string> strings_of(const Json* list) {
  std::vector<std::string> out;
  if (!list) return out;
  // Failing tests come as per-test records; other lists as plain names.
  for (const auto& e : items(*list))
    if (e.is_string()) out.emplace_back(as_text(e));
    else if (const Json* name = member(e, "name"); name && name->is_string()) out.emplace_back(as_text(*name));
  return out;
}

// Takes the whole text or nothing. One leading plus is removed by hand because std::from_chars
// does not accept it.
bool parse_number(std::string_view text, double& out) {
  if (text.empty()) return false;
  std::string_view t = text;
  if (t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return false;
  // Only digits, a point, an exponent and a sign: no "inf" or "nan".
  for (char c : t)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+')) return false;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // Parsing can stop early with success, so the end is compared too: "1.2.3" is read as 1.2 with
  // ".3" left over and is refused.
  return ec == std::errc() && end == t.data() + t.size();
}

// Looks at the raw UTF-8 bytes at `i`, which must be inside `s`, and sets `len` to the bytes the
// space takes, so the caller can step over it whole. Each longer form first checks that its
// further bytes exist, so a text cut inside a character is not read past its end.
bool is_space_at(std::string_view s, size_t i, size_t& len) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return true;
  // U+00A0, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, U+1680, U+0085.
  if (c == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) == 0xA0 ||
                                         static_cast<unsigned char>(s[i + 1]) == 0x85)) {
    len = 2;
    return true;
  }
  if (c == 0xE2 && i + 2 < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i + 1]), d = static_cast<unsigned char>(s[i + 2]);
    // The bytes E2 80 80 to E2 80 8A are U+2000 to U+200A; A8, A9 and AF as last byte give U+2028,
    // U+2029 and U+202F, and E2 81 9F is U+205F.
    if ((b == 0x80 && (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF)) || (b == 0x81 && d == 0x9F)) {
      len = 3;
      return true;
    }
  }
  if (c == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) == 0x80) {
    len = 3;
    return true;
  }
  if (c == 0xE1 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9A &&
      static_cast<unsigned char>(s[i + 2]) == 0x80) {
    len = 3;
    return true;
  }
  return false;
}

// The words are views into `s`, which must outlive them.
std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  while (i < s.size()) {
    size_t len = 1;
    if (is_space_at(s, i, len)) {
      // Several spaces in a row, or one at the start, leave `i` equal to `start`, so no empty word
      // is added.
      if (i > start) out.push_back(s.substr(start, i - start));
      i += len;
      start = i;
    } else {
      // Stepping a single byte is enough within longer characters: their continuation bytes are 80
      // to BF, which match none of the first bytes tested for a space.
      ++i;
    }
  }
  // The last word has no space after it to close it.
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

}  // namespace detail_move_tabs

// Members of `extra` are set after the basic arguments and replace one of the same name. The
// result is the JSON answer, or a text to show when the call fails or the head has no verdict;
// that text is not escaped.
LogResult fetch_check_log(const LogFetch& fetch, const nlohmann::json& extra) {
  Json args = {{"repo", fetch.repo}, {"from", fetch.branch}};
  if (!fetch.head.empty()) args["head"] = fetch.head;
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
  auto answer = fetch.ctx->call("log", args);
  if (!answer) return op_error_text(answer.error());
  // The call itself succeeded here, but there is no log to show, so the answer is turned into its
  // reason.
  if (text_of(*answer, "state") == "not_judged") {
    const Json* why = member(*answer, "why");
    return why && why->is_string() ? std::string(as_text(*why)) : std::string("no check result yet");
  }
  return std::move(*answer);
}

// The separators are written as `&amp;` because the address goes straight into an href attribute;
// it must not be escaped again. The values are URL-encoded one by one, so a branch with an "&" in
// its name stays one parameter.
std::string check_log_url(std::string_view repo, std::string_view branch, std::string_view head,
                          std::string_view check, bool whole) {
  std::string out = fmt::format("/move?repo={}&amp;from={}&amp;head={}&amp;check={}&amp;tab=logs",
                                url_encode_component(repo), url_encode_component(branch),
                                url_encode_component(head), url_encode_component(check));
  if (whole) out += "&amp;full=1";
  return out;
}

// Both the links and the mark in the log take their name from here, so they cannot drift apart.
// `logs_tab` writes it as an unquoted id, so the slug must hold no space or ">".
std::string first_error_anchor(std::string_view check) { return "first-error-" + first_error_slug(check); }

// Gives the byte offset of the start of a line, in two passes: first the line that holds one of
// the names, and only if there is none the first line starting with "error:" or "error[". A name
// therefore wins over an earlier error line: for "ok", "error: x" and "foo failed" on three lines,
// the name "foo" gives 12, and no names give 3.
std::optional<size_t> first_error_offset(std::string_view log, const std::vector<std::string>& names) {
  const auto each_line = [&](auto&& test) -> std::optional<size_t> {
    size_t at = 0;
    while (at < log.size()) {
      size_t end = log.find('\n', at);
      // A last line without a newline ends at the end of the log. Otherwise the newline belongs to
      // its line, so each round moves forward by at least one byte.
      const size_t next = end == std::string_view::npos ? log.size() : end + 1;
      if (test(log.substr(at, next - at))) return at;
      at = next;
    }
    return std::nullopt;
  };
  // An empty name would match the first line at once, so empty names are left out, and the pass is
  // skipped when no other name is there.
  bool any = false;
  for (const auto& n : names) any = any || !n.empty();
  if (any)
    if (auto at = each_line([&](std::string_view line) {
          for (const auto& n : names)
            if (!n.empty() && line.find(n) != std::string_view::npos) return true;
          return false;
        }))
      return at;
  return each_line([](std::string_view line) { return line.starts_with("error:") || line.starts_with("error["); });
}

// Elements that are no strings are skipped: "a", 1, "b" gives "a, b". The text is not escaped,
// which is left to the caller.
std::string join_json_strings(const nlohmann::json& value) {
  std::string out;
  for (const auto& e : items(value)) {
    if (!e.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += as_text(e);
  }
  return out;
}

// Each result but "green" and "reused" counts as failing here, also "standing" or a missing one,
// as long as the check has a log to open.
std::vector<std::string> failing_log_checks(const nlohmann::json& results) {
  std::vector<std::string> out;
  for (const auto& c : list_of(results, "checks")) {
    const Json* name = member(c, "check");
    if (!name || !name->is_string() || !flag_of(c, "log")) continue;
    const std::string_view r = text_of(c, "result");
    if (r == "green" || r == "reused") continue;
    out.emplace_back(as_text(*name));
  }
  return out;
}

// Drops escape sequences and control characters but keeps newlines, which the line search needs,
// and tabs. Bytes from 0x80 up pass unchanged, so UTF-8 text stays whole. A sequence cut off by
// the end of the log is dropped up to that end.
std::string without_terminal_codes(std::string_view log) {
  std::string out;
  out.reserve(log.size());
  for (size_t i = 0; i < log.size();) {
    const unsigned char c = static_cast<unsigned char>(log[i]);
    if (c == 0x1b) {
      ++i;
      if (i < log.size() && log[i] == '[') {
        // CSI: parameters and intermediates, then one final byte.
        ++i;
        // In ESC [31m the digits fall in this range and are stepped over; the "m" lies above it
        // and is the final byte, taken by the next step.
        while (i < log.size() && static_cast<unsigned char>(log[i]) >= 0x20 && static_cast<unsigned char>(log[i]) < 0x40)
          ++i;
        if (i < log.size()) ++i;
      } else if (i < log.size() && log[i] == ']') {
        // OSC: up to BEL or ESC backslash.
        while (i < log.size() && log[i] != '\x07' && !(log[i] == '\x1b' && i + 1 < log.size() && log[i + 1] == '\\'))
          ++i;
        // BEL is one byte, while ESC backslash is two. The loop stops at an ESC only when the
        // backslash follows, so adding 2 stays within the log.
        if (i < log.size()) i += log[i] == '\x07' ? 1 : 2;
      } else if (i < log.size()) {
        ++i;
      }
      continue;
    }
    // Carriage returns go as well, so a line ending of CR and LF becomes a plain newline.
    if (c < 0x20 && c != '\n' && c != '\t') {
      ++i;
      continue;
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

// Cuts a word down to the stretch from its first to its last digit, point, slash or minus, which
// removes brackets and units around a ratio: "(1.02/1.00)," gives "1.02/1.00". Other characters in
// between stay, so "12ms/10ms" gives "12ms/10", which `near_miss` then cannot read as two numbers.
std::string numeric_core(std::string_view word) {
  const auto is_core = [](char c) { return c == '-' || (c >= '0' && c <= '9') || c == '.' || c == '/'; };
  // `first` equal to the word's size means that no such character was found.
  size_t first = word.size(), last = 0;
  for (size_t i = 0; i < word.size(); ++i)
    if (is_core(word[i])) {
      if (first == word.size()) first = i;
      last = i;
    }
  if (first == word.size()) return {};
  return std::string(word.substr(first, last - first + 1));
}

// The first word that reads as measured/limit decides, and later words are not looked at. The
// measured value may differ from the limit by up to one percent of it, on either side: 99.5/100 is
// a near miss with 0.5 against 1, 98/100 is not with 2 against 1.
bool near_miss(std::string_view failed_name) {
  namespace d = detail_move_tabs;
  for (auto word : d::words_of(failed_name)) {
    const std::string core = numeric_core(word);
    const size_t slash = core.find('/');
    if (slash == std::string::npos) continue;
    double left = 0, right = 0;
    // This also sorts out words with a slash that are no ratio: "net/http" leaves just "/", with
    // an empty text on both sides, and "1/2/3" leaves "2/3" on the right.
    if (!d::parse_number(std::string_view(core).substr(0, slash), left) ||
        !d::parse_number(std::string_view(core).substr(slash + 1), right))
      continue;
    // One percent of a zero limit is zero, so such a word cannot show a near miss and the search
    // goes on.
    if (!std::isfinite(left) || !std::isfinite(right) || right == 0) continue;
    return std::fabs(left - right) <= std::fabs(right) * 0.01;
  }
  return false;
}

// The cases run from the most certain cause to the default, "your change". No chip is given for
// other results, such as green, and `check_result_row` then leaves the cause empty and links to
// the log without an anchor.
std::optional<std::string> verdict_chip(const nlohmann::json& check, const nlohmann::json& flakes,
                                        std::string_view repo, std::string_view target) {
  namespace d = detail_move_tabs;
  const std::string_view result = text_of(check, "result");
  if (result == "judged nothing") return chip_html("wait", "infra");
  if (result == "blocked by target") return target_red_chip(repo, target);
  if (result != "red") return std::nullopt;
  const auto failed = d::strings_of(member(check, "failed"));
  const auto standing = d::strings_of(member(check, "standing"));
  // With no failed names of its own, a red check is put down to the target if it lists standing
  // failures, and to the change if it lists nothing.
  if (failed.empty()) return standing.empty() ? chip_html("red", "your change") : target_red_chip(repo, target);
  // One failed name that holds a known flaky test is enough, whereas the near miss below needs all
  // names to qualify. `flakes` is null when it was not fetched, and this step is then passed over.
  if (flakes.is_array())
    for (const auto& name : failed)
      for (const auto& entry : flakes)
        if (flake_in_text(entry, name)) return chip_html("wait", "flaky suspected");
  // `failed` is not empty here, which matters because std::all_of is true for an empty list.
  if (std::all_of(failed.begin(), failed.end(), [](const std::string& n) { return near_miss(n); })) {
    std::string names;
    for (const auto& n : failed) names += (names.empty() ? "" : ", ") + html_escape(n);
    return chip_html("wait", "threshold near-miss") + " <span class=dim>" + names + "</span>";
  }
  return chip_html("red", "your change");
}

// Puts up to three parts one below the other: the running checks, the results and the handed-out
// fix. The first and last are left out when there is nothing to tell; the results part is always
// there, if need be with the message that came instead of an answer.
std::string checks_tab(const MoveTabInput& in) {
  const Json& move_answer = *in.move_answer;
  std::string out;
  // 1. Running now.
  if (in.jobs && in.jobs->is_array()) {
    const auto rows = move_running_check_row(*in.jobs, in.repo, in.branch);
    if (!rows.empty())
      out += panel_head("Running now") +
             ledger_table(fmt::format("The checks of {} → {} running now", in.branch, in.target),
                          {{"Check", "", false, false}, {"Status", "c-v", false, false}, {"Elapsed", "", true, true}},
                          rows, "");
  }
  // 2. Check results.
  const Json* answer = std::get_if<Json>(in.results);
  // With a message in place of an answer there is no head to name, and the heading goes without
  // one.
  const std::string_view head = answer ? text_of(*answer, "head") : std::string_view();
  out += panel_head(head.empty() ? std::string("Check results")
                                 : "Check results of head " + std::string(byte_prefix(head, 7)));
  if (!answer) {
    out += "<div class=ledger><p class=empty>" + html_escape(std::get<std::string>(*in.results)) + "</p></div>";
  } else {
    const auto checks = list_of(*answer, "checks");
    // The flakes are fetched only when a check is red, because `verdict_chip` looks at them in no
    // other case. If the call fails the value stays null, and the table is still built, without
    // the flaky cause.
    Json flakes;
    if (std::any_of(checks.begin(), checks.end(), [](const Json& c) { return text_of(c, "result") == "red"; }))
      if (auto f = in.ctx->call("flakes", Json::object())) flakes = std::move(*f);
    std::vector<LedgerRow> rows;
    // The callbacks hold references to `flakes` and `in`, so `makers` must not be kept beyond this
    // block.
    const CheckRowMakers makers{
        [&](const Json& c) { return verdict_chip(c, flakes, in.repo, in.target); },
        [&](std::string_view check) { return check_log_url(in.repo, in.branch, in.shown_head, check, false); },
        [](std::string_view check) { return first_error_anchor(check); }};
    for (const auto& c : checks) rows.push_back(check_result_row(c, makers));
    out += ledger_table(fmt::format("The check results of {} → {}", in.branch, in.target),
                        {{"Check", "", false, false}, {"Status", "c-v", false, false}, {"Cause", "", false, false},
                         {"Log", "", false, false}},
                        rows, "No check results yet.");
  }
  // 3. The fix handed to an agent.
  if (const Json* work = member(move_answer, "work"); work && work->is_object()) {
    std::string fors;
    for (const auto& item : list_of(*work, "items")) {
      if (!fors.empty()) fors += ", ";
      fors += work_item_check_cell(item);
    }
    // Stands unless `claimed_by` is a string; the time is added only when `claimed_at` can be read
    // as a count.
    std::string taken = "no one yet";
    if (const Json* by = member(*work, "claimed_by"); by && by->is_string()) {
      taken = "an agent, " + html_escape(as_text(*by));
      if (auto at = count_of(*work, "claimed_at")) taken += ", " + format_ago(*at, in.ctx->now);
    }
    out += panel_head("Fix handed to an agent") +
           kv_table({{"For", fors}, {"Taken by", taken}, {"Attempts", std::to_string(list_of(*work, "attempts").size())}});
  }
  return out;
}

// Shows the one check asked for, or else each failing check that has a log. Each name costs one
// `log` call, and a failed call leaves an error line in its place while the others are still
// shown.
std::string logs_tab(const MoveTabInput& in) {
  std::vector<std::string> names;
  if (!in.check.empty()) names.push_back(in.check);
  else if (const Json* answer = std::get_if<Json>(in.results)) names = failing_log_checks(*answer);
  if (names.empty())
    return "<div class=ledger><p class=empty>No failing check has a log to show; each check's log is linked on the "
           "Checks tab.</p></div>";
  std::string out = "<div class=stage>";
  for (const auto& name : names) {
    const LogResult got = fetch_check_log(in.fetch, Json{{"check", name}, {"full", in.full}});
    if (const auto* msg = std::get_if<std::string>(&got)) {
      out += "<p class=err>" + html_escape(name + ": " + *msg) + "</p>";
      continue;
    }
    const Json& a = std::get<Json>(got);
    const Json* lines = member(a, "lines");
    // Only a count of exactly zero hides the log; an answer without `lines` is still shown, with
    // "null lines" as its count.
    if (lines && as_count(*lines) == 0) continue;
    const bool truncated = flag_of(a, "truncated");
    std::string count = lines ? lines->dump() : std::string("null");
    count += " lines";
    // The 200 is fixed text, not read from the answer, so it has to change along with the length
    // of the tail that the `log` operation returns.
    if (truncated) count += ", the last 200 shown";
    const std::string failed = join_json_strings(member(a, "failed") ? *member(a, "failed") : Json());
    // The codes must go before the search for the first error: a colour code before "error:" would
    // hide it from the line-start test, and the offset found is used to cut this same text.
    const std::string log = without_terminal_codes(text_of(a, "log"));
    const auto failed_names = detail_move_tabs::strings_of(member(a, "failed"));
    out += "<div class=file><div class=file-tab>" + html_escape(name) + "<span>" + html_escape(count) + "</span></div>";
    if (!failed.empty()) out += "<div class=failed>Failed: " + html_escape(failed) + "</div>";
    out += "<pre class=log>";
    if (auto at = first_error_offset(log, failed_names)) {
      // The two halves are escaped separately, around the mark, because escaping lengthens the
      // text and would shift the offset. When no error line is found the log gets no mark.
      push_escaped(out, std::string_view(log).substr(0, *at));
      out += "<span id=" + first_error_anchor(name) + "></span>";
      push_escaped(out, std::string_view(log).substr(*at));
    } else {
      push_escaped(out, log);
    }
    out += "</pre></div>";
    // The command that runs the check again, as the work handed out names it.
    for (const auto& item : list_of(object_of(*in.move_answer, "work"), "items"))
      if (text_of(item, "check") == name && !text_of(item, "repro").empty()) {
        out += "<p class=repro>Run it again: <code>" + html_escape(text_of(item, "repro")) + "</code></p>";
        // Several items may name the same check; the first one with a command is enough.
        break;
      }
    const std::string standing = join_json_strings(member(a, "standing") ? *member(a, "standing") : Json());
    if (!standing.empty()) out += "<p class=dim>Failing on the target too, not this PR's: " + html_escape(standing) + "</p>";
    if (truncated)
      out += fmt::format("<a href=\"{}#{}\">The whole log</a>", check_log_url(in.repo, in.branch, in.shown_head, name, true),
                         first_error_anchor(name));
  }
  return out + "</div>";
}

// Walks the verdicts from the back of the list, so that `prev_red` tells of the verdict before in
// time; this relies on `alone_verdicts` giving the newest first. The current head and the merge
// are added after them, and the sort at the end puts everything in its place.
std::vector<HistoryEvent> history_events(const nlohmann::json& move_answer) {
  std::vector<HistoryEvent> out;
  const auto alone = alone_verdicts(move_answer);
  bool prev_red = false;
  std::vector<std::string> announced;
  for (auto it = alone.rbegin(); it != alone.rend(); ++it) {
    const Json& f = **it;
    const std::string head(text_of(f, "head"));
    // 0: the push was not seen.
    const uint64_t seen = count_of(f, "seen").value_or(0);
    // A head can have several verdicts but is announced as pushed once, with the first of them
    // whose push was seen.
    if (seen != 0 && std::find(announced.begin(), announced.end(), head) == announced.end()) {
      announced.push_back(head);
      out.push_back({chip_html("wait", "pushed") + " a new head", head, seen});
    }
    const auto at = count_of(f, "at");
    // Both values are unsigned, so a verdict dated before the push must not be subtracted. Seen at
    // 1000 and judged at 1075 gives 75 seconds.
    const std::string delay = at && seen != 0 && *at >= seen
                                  ? fmt::format(" <span class=dim>{} after it was pushed</span>",
                                                format_secs_short(*at - seen))
                                  : std::string();
    std::string text;
    if (flag_of(f, "green")) {
      // "fixed" depends on the verdict just before, whichever head that one was about.
      text = prev_red ? chip_html("green", "fixed") + " its checks passed after a failure" + delay
                      : chip_html("green", "passed") + " its checks passed" + delay;
    } else {
      const auto reds = detail_move_tabs::strings_of(member(f, "reds"));
      text = chip_html("red", "failed") + " its checks failed" + (reds.empty() ? "" : " on " + code_list_text(reds)) + delay;
    }
    prev_red = !flag_of(f, "green");
    // A verdict without a time gets 0 and sorts to the end. The push was added before it, and the
    // stable sort keeps that order when both have the same time.
    out.push_back({text, head, at.value_or(0)});
  }
  const Json& view = object_of(move_answer, "move");
  // A head that has a verdict of its own was handled in the loop; this adds the current head only
  // while it has none.
  const std::string_view now_head = text_of(view, "head");
  if (!now_head.empty() &&
      std::none_of(alone.begin(), alone.end(), [&](const Json* v) { return text_of(*v, "head") == now_head; }))
    out.push_back({chip_html("wait", "pushed") + " a new head <span class=dim>no results of its own yet</span>",
                   std::string(now_head), count_of(move_answer, "head_seen").value_or(0)});
  if (const Json* l = member(move_answer, "landed"); l && l->is_object()) {
    // The commit is optional; `short_form` already escapes it, so it is not escaped again.
    const Json* commit = member(*l, "commit");
    out.push_back({chip_html("merged", "merged") + " into " + html_escape(text_of(*l, "to")) +
                       (commit && commit->is_string() ? " as <code>" + short_form(as_text(*commit)) + "</code>" : ""),
                   std::string(text_of(*l, "head")), count_of(*l, "at").value_or(0)});
  }
  history_time_order(out);
  return out;
}

// `text` is HTML already and goes in unescaped, while the head is plain text and is escaped for
// the link. An event without a time shows a dash, and one without a head gets an empty cell.
std::vector<std::vector<std::string>> history_rows(const std::vector<HistoryEvent>& events, std::string_view repo,
                                                   std::string_view branch, uint64_t now) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& e : events) {
    const std::string when = e.at ? html_escape(format_ago(e.at, now)) : std::string("—");
    const std::string head =
        e.head.empty() ? std::string()
                       : fmt::format("<a href=\"{}&amp;head={}\"><code>{}</code></a>", move_link(repo, branch),
                                     html_escape(e.head), short_form(e.head));
    rows.push_back({when, e.text, head});
  }
  return rows;
}

// The title promises the oldest first; the order comes from `history_events`, as the rows are made
// in the order given.
std::string history_tab(const MoveTabInput& in) {
  const std::vector<LedgerRow> rows = history_rows(history_events(*in.move_answer), in.repo, in.branch, in.ctx->now);
  return ledger_table("This PR's history, oldest first",
                      {{"When", "", true, true}, {"What happened", "", false, false}, {"Head", "", false, false}}, rows,
                      "Nothing has happened to this PR yet.");
}

// An operation this build does not have gives a quiet note, any other failure an error line.
// Otherwise the first entry of the change is shown, or a sentence saying that none was recorded.
std::string cost_tab(const MoveTabInput& in) {
  // The 30 days appear again in the "Over" row and in the closing sentence, so all three must
  // change together.
  auto costs = in.ctx->call("costs", Json{{"days", 30}});
  if (!costs && op_not_in_build(costs.error()))
    return later_line("What checking this PR cost is not counted in this build yet.");
  if (!costs) return err_paragraph(op_error_text(costs.error()));
  // Cost entries name a change by branch and target joined with an arrow, such as "fix-a→main", so
  // the bare branch would not match.
  const std::string key = in.branch + "→" + in.target;
  for (const auto& e : list_of(*costs, "by_change")) {
    if (!is_cost_entry_of_move(e, in.repo, key)) continue;
    // A count the entry lacks is shown as 0 instead of dropping its row.
    const auto n = [&](std::string_view k) { return count_of(e, k).value_or(0); };
    return kv_table({{"Runs", std::to_string(n("runs"))},
                     {"Reused", fmt::format("{} results reused", n("hits"))},
                     {"Machine time", fmt::format("{} min", n("minutes"))},
                     {"Cost", format_usd_micros(n("cost"))},
                     {"Over", "the last 30 days"}});
  }
  return "<div class=ledger><p class=empty>No cost recorded for this PR in the last 30 days.</p></div>";
}

}  // namespace halvorix::ui
