/*
 * Joins git's listings of a change into one record per path, and turns commit lines, push payloads
 * and date-times into JSON and Unix seconds. In collect_touches the status listing decides which
 * paths exist; line counts and hunks are then attached by exact path, so data on a path absent
 * from that listing is dropped. touch_summary puts each record through touch_json. push_summary
 * reads textual times through parse_zoned_time, which takes the zone off and leaves the calendar
 * work to parse_utc_time. The functions share no state, and input they cannot read ends as an
 * empty optional, a JSON null or a skipped record.
 */
#include "core/touch_facts.hpp"

#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace halvorix::core {

namespace detail_touch_facts {

using json = nlohmann::json;

// Spelled out instead of calling std::isspace, which depends on the locale and is undefined for
// the negative char values that UTF-8 bytes can have.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// With -z git ends each field with a NUL, so a split can leave an empty piece at the end; dropping
// empty pieces keeps it from being taken for a field. The views point into `text` and must not
// outlive it.
std::vector<std::string_view> nul_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view p : base::split_at(text, '\0'))
    if (!p.empty()) out.push_back(p);
  return out;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // Trailing white space leaves `start` at the end of the text, and this test keeps that from
    // adding an empty word.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// "start,count" or "start" (a count of 1).
std::optional<std::array<uint64_t, 2>> hunk_range(std::string_view r) {
  const size_t comma = r.find(',');
  auto start = base::decimal_whole(r.substr(0, comma));
  if (!start) return std::nullopt;
  // Git leaves the count out when it is 1, so "12" gives {12, 1}, while "10,0" gives {10, 0}, the
  // old side of a pure insertion.
  if (comma == std::string_view::npos) return std::array<uint64_t, 2>{*start, 1};
  auto count = base::decimal_whole(r.substr(comma + 1));
  if (!count) return std::nullopt;
  return std::array<uint64_t, 2>{*start, *count};
}

// An absent count becomes null, which keeps it distinct from a real count of 0.
json count_json(const std::optional<uint64_t>& n) { return n ? json(*n) : json(nullptr); }

// A signed decimal whole number.
std::optional<int64_t> signed_whole(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // One sign has been taken off by now, so "++5" is refused here, as is a sign with nothing after
  // it.
  if (s.empty() || s.front() == '+') return std::nullopt;
  auto n = base::decimal_whole(s);
  // The limit makes both the cast and the negation below free of overflow; the price is that the
  // lowest int64_t value is refused too.
  if (!n || *n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return negative ? -static_cast<int64_t>(*n) : static_cast<int64_t>(*n);
}

json zoned_or_null(const json& v) {
  if (!v.is_string()) return nullptr;
  auto t = parse_zoned_time(v.get_ref<const std::string&>());
  return t ? json(*t) : json(nullptr);
}

// The text between git's quotes with its C escapes read: \\, \", \a, \b,
// \t, \n, \v, \f, \r and three octal digits; any other backslash stays.
std::string unquote_c(std::string_view q) {
  std::string out;
  out.reserve(q.size());
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '\\' || i + 1 == q.size()) {
      out.push_back(q[i]);
      continue;
    }
    const char c = q[i + 1];
    const auto octal = [](char d) { return d >= '0' && d <= '7'; };
    // Octal is tried before the single letters and needs all three digits inside the text. Git
    // writes a byte outside ASCII this way: \303 is 3*64 + 0*8 + 3 = 195, the first byte of a
    // two-byte UTF-8 character. The loop's own step adds the fourth character to the three skipped
    // here.
    if (i + 3 < q.size() && octal(c) && octal(q[i + 2]) && octal(q[i + 3])) {
      out.push_back(static_cast<char>(((c - '0') << 6) | ((q[i + 2] - '0') << 3) | (q[i + 3] - '0')));
      i += 3;
      continue;
    }
    // The two strings run in parallel: the character at index k of `from` stands for the one at
    // index k of `to`, so they must be edited together.
    static constexpr std::string_view from = "\\\"abtnvfr", to = "\\\"\a\b\t\n\v\f\r";
    if (const size_t k = from.find(c); k != std::string_view::npos) {
      out.push_back(to[k]);
      ++i;
    } else {
      // Only the backslash is written; the character after it is handled by the next turn of the
      // loop as ordinary text.
      out.push_back('\\');
    }
  }
  return out;
}

}  // namespace detail_touch_facts

std::optional<std::string> diff_side_path(std::string_view text, std::string_view prefix) {
  while (!text.empty() && detail_touch_facts::is_space(text.back())) text.remove_suffix(1);
  // Tested before unquoting and before the prefix is removed, so only git's bare marker for a
  // missing side counts, not a real file whose quoted or prefixed name resembles it.
  if (text == "/dev/null") return std::nullopt;
  std::string path(text);
  // Git quotes a name holding a double quote, a backslash or a control
  // character, with C escapes; the other listings give it as it is, so the
  // escapes are read back to find the same file.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    path = detail_touch_facts::unquote_c(text.substr(1, text.size() - 2));
  // The prefix is removed after unquoting because git puts it inside the quotes, as in "a/x\ty".
  if (path.size() >= 2 && path.starts_with(prefix)) path.erase(0, prefix.size());
  return path;
}

std::vector<FileTouch> collect_touches(std::string_view name_status, std::string_view numstat,
                                       std::string_view patch) {
  using namespace detail_touch_facts;
  // An ordered map, because the result is read out of it in path order and the two later passes
  // look records up by path.
  std::map<std::string, FileTouch> by_path;
  const std::vector<std::string_view> pairs = nul_pieces(name_status);
  // The pieces must alternate between status and path; a last piece without a partner is ignored.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    FileTouch t;
    t.path = std::string(pairs[i + 1]);
    // Only the letter is kept: a status may carry a score after it, as in "M085".
    t.status = std::string(pairs[i].substr(0, 1));
    by_path.insert_or_assign(t.path, std::move(t));
  }
  for (std::string_view record : nul_pieces(numstat)) {
    const size_t t1 = record.find('\t');
    // A record needs two tabs, as in "3", tab, "1", tab, "src/a.c"; when the first is missing, t2
    // takes the "not found" value of t1 and the record is skipped below. The path is all that
    // follows the second tab, so it may hold tabs itself.
    const size_t t2 = t1 == std::string_view::npos ? t1 : record.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    auto it = by_path.find(std::string(record.substr(t2 + 1)));
    if (it == by_path.end()) continue;
    // Git writes "-" for both counts of a binary file; a field that is no whole number leaves the
    // count empty instead of 0.
    it->second.add = base::decimal_whole(record.substr(0, t1));
    it->second.del = base::decimal_whole(record.substr(t1 + 1, t2 - t1 - 1));
  }
  std::optional<std::string> current, old;
  for (std::string_view line : base::split_at(patch, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("diff --git ")) {
      // Forgetting both paths at each file header keeps a section without "---" and "+++" lines,
      // such as a mode change, from inheriting the file before it.
      current.reset();
      old.reset();
    } else if (line.starts_with("--- ")) {
      old = diff_side_path(line.substr(4), "a/");
    } else if (line.starts_with("+++ ")) {
      current = diff_side_path(line.substr(4), "b/");
      // A deleted file has /dev/null on its new side, so its hunks are filed under the old path
      // saved from the "---" line.
      if (!current) current = old;
      old.reset();
    } else if (line.starts_with("@@ ") && current) {
      // "@@ -10,2 +12 @@" gives the words "-10,2" and "+12" first, which end as the hunk {10, 2,
      // 12, 1}. Words after those two, including the function context git may add, are ignored.
      const std::vector<std::string_view> w = words(line.substr(3));
      if (w.size() < 2 || !w[0].starts_with('-') || !w[1].starts_with('+')) continue;
      auto from = hunk_range(w[0].substr(1));
      auto to = hunk_range(w[1].substr(1));
      if (!from || !to) continue;
      if (auto it = by_path.find(*current); it != by_path.end())
        it->second.hunks.push_back({(*from)[0], (*from)[1], (*to)[0], (*to)[1]});
    }
  }
  std::vector<FileTouch> out;
  out.reserve(by_path.size());
  for (auto& [path, t] : by_path) out.push_back(std::move(t));
  return out;
}

nlohmann::json touch_json(const FileTouch& t) {
  using namespace detail_touch_facts;
  json hunks = json::array();
  for (const auto& h : t.hunks) hunks.push_back(json::array({h[0], h[1], h[2], h[3]}));
  return json{{"path", t.path}, {"status", t.status}, {"add", count_json(t.add)}, {"del", count_json(t.del)},
              {"hunks", std::move(hunks)}};
}

nlohmann::json touch_summary(const std::vector<FileTouch>& touches) {
  using detail_touch_facts::json;
  // Both arrays are filled in one pass, so entry i of "paths" is the path of entry i of "touched".
  json paths = json::array(), touched = json::array();
  for (const FileTouch& t : touches) {
    paths.push_back(t.path);
    touched.push_back(touch_json(t));
  }
  return json{{"paths", std::move(paths)}, {"touched", std::move(touched)}};
}

nlohmann::json commit_times_json(std::string_view show_output) {
  using namespace detail_touch_facts;
  const std::vector<std::string_view> w = words(show_output);
  // A missing or unreadable time becomes null without moving the others, since each is taken by
  // its position among the words.
  auto time_of = [&](size_t i) -> json {
    if (i >= w.size()) return nullptr;
    auto n = base::decimal_whole(w[i]);
    return n ? json(*n) : json(nullptr);
  };
  json parents = json::array();
  // Every word from the third on is a parent hash: none for a root commit, which gives an empty
  // array, and two or more for a merge.
  for (size_t i = 2; i < w.size(); ++i) parents.push_back(std::string(w[i]));
  return json{{"authored", time_of(0)}, {"committed", time_of(1)}, {"parents", std::move(parents)}};
}

nlohmann::json push_summary(const nlohmann::json& payload) {
  using namespace detail_touch_facts;
  // `p` is only a reference, so this empty object has to live as long as it does. A payload that
  // is no object is read as this one, and every field of the result is then null.
  const json empty = json::object();
  const json& p = payload.is_object() ? payload : empty;
  auto member = [](const json& o, std::string_view key) -> const json* {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
  };
  // The push time may come as seconds or as a date-time text. A negative number falls through to
  // zoned_or_null, which gives null for anything but a string.
  json push = nullptr;
  if (const json* repo = member(p, "repository"))
    if (const json* at = member(*repo, "pushed_at")) {
      if (at->is_number_unsigned()) push = *at;
      else if (at->is_number_integer() && at->get<int64_t>() >= 0) push = at->get<int64_t>();
      else push = zoned_or_null(*at);
    }
  json committed = nullptr;
  if (const json* head = member(p, "head_commit"))
    if (const json* ts = member(*head, "timestamp")) committed = zoned_or_null(*ts);
  auto copied = [&](std::string_view key) -> json {
    const json* v = member(p, key);
    return v ? *v : json(nullptr);
  };
  // A usable total wins over the length of the commit list; the list is counted only when the
  // total is absent, negative or not an integer.
  json commits = nullptr;
  if (const json* total = member(p, "total_commits");
      total && (total->is_number_unsigned() || (total->is_number_integer() && total->get<int64_t>() >= 0)))
    commits = *total;
  else if (const json* list = member(p, "commits"); list && list->is_array())
    commits = list->size();
  json pusher = nullptr;
  if (const json* who = member(p, "pusher"))
    for (std::string_view key : {"login", "username", "name"})
      if (const json* v = member(*who, key); v && v->is_string()) {
        // The first key holding a string ends the search. If that string contains "@" the pusher
        // stays null, and later keys are not tried in its place.
        const std::string& name = v->get_ref<const std::string&>();
        if (name.find('@') == std::string::npos) pusher = name;
        break;
      }
  return json{{"push", std::move(push)},       {"committed", std::move(committed)}, {"before", copied("before")},
              {"forced", copied("forced")},    {"created", copied("created")},     {"deleted", copied("deleted")},
              {"commits", std::move(commits)}, {"pusher", std::move(pusher)}};
}

std::optional<uint64_t> parse_utc_time(std::string_view text) {
  using namespace detail_touch_facts;
  text = trim(text);
  while (text.ends_with('Z')) text.remove_suffix(1);
  const size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> date = base::split_at(text.substr(0, t), '-');
  // A year may carry a sign: "-0001-01-01" splits with an empty first piece.
  std::vector<std::string_view> ymd = date;
  bool negative_year = false;
  if (ymd.size() == 4 && ymd[0].empty()) {
    negative_year = true;
    ymd.erase(ymd.begin());
  }
  if (ymd.size() != 3) return std::nullopt;
  auto year = signed_whole(ymd[0]);
  auto month = base::decimal_whole(ymd[1]);
  auto day = base::decimal_whole(ymd[2]);
  if (!year || !month || !day) return std::nullopt;
  if (negative_year) *year = -*year;
  const std::vector<std::string_view> clock = base::split_at(text.substr(t + 1), ':');
  if (clock.size() < 2) return std::nullopt;
  auto hour = base::decimal_whole(clock[0]);
  auto minute = base::decimal_whole(clock[1]);
  if (!hour || !minute) return std::nullopt;
  // Seconds are optional: "10:30" and a third piece that cannot be read both count as 0 seconds.
  const uint64_t second = clock.size() >= 3 ? base::decimal_whole(clock[2]).value_or(0) : 0;
  // A second of 60 is let through for leap seconds, so 23:59:60 gives the same number as 00:00:00
  // of the next day.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || second > 60)
    return std::nullopt;
  if (*year < -1'000'000 || *year > 1'000'000) return std::nullopt;
  using namespace std::chrono;
  const sys_days first{year_month_day{std::chrono::year{static_cast<int>(*year)},
                                      std::chrono::month{static_cast<unsigned>(*month)}, std::chrono::day{1}}};
  // Days are counted from the first of the month, so a day past the month's end rolls over: 30
  // February 2024 gives 1 March. Dates before 1970 come out negative and are refused, as the
  // result is unsigned.
  const int64_t days = first.time_since_epoch().count() + static_cast<int64_t>(*day) - 1;
  if (days < 0) return std::nullopt;
  return static_cast<uint64_t>(days) * 86400 + *hour * 3600 + *minute * 60 + second;
}

std::optional<uint64_t> parse_zoned_time(std::string_view text) {
  using namespace detail_touch_facts;
  text = trim(text);
  std::string_view when;
  int64_t offset = 0;
  if (text.ends_with('Z')) {
    when = text.substr(0, text.size() - 1);
  } else {
    const size_t sign = text.find_last_of("+-");
    // In "2024-05-06T10:00:00" the last "-" is at index 7, within the date. A zone sign can only
    // stand after the "T" at index 10, so anything earlier means there is no zone and the text is
    // refused.
    if (sign == std::string_view::npos || sign < 11) return std::nullopt;
    const std::string_view zone = text.substr(sign + 1);
    const size_t colon = zone.find(':');
    auto hours = signed_whole(zone.substr(0, colon));
    auto minutes = colon == std::string_view::npos ? std::optional<int64_t>(0) : signed_whole(zone.substr(colon + 1));
    if (!hours || !minutes) return std::nullopt;
    offset = (*hours * 3600 + *minutes * 60) * (text[sign] == '+' ? 1 : -1);
    when = text.substr(0, sign);
  }
  // The fraction is cut first because parse_utc_time reads the seconds as a whole number.
  when = when.substr(0, when.find('.'));
  auto utc = parse_utc_time(when);
  if (!utc) return std::nullopt;
  // The offset is what local time is ahead of UTC, so it is subtracted: 10:00 at +02:00 gives
  // 08:00, and 10:00 at -05 gives 15:00.
  const int64_t at = static_cast<int64_t>(*utc) - offset;
  if (at < 0) return std::nullopt;
  return static_cast<uint64_t>(at);
}

}  // namespace halvorix::core
