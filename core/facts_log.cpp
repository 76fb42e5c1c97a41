/*
 * Stores facts as lines in per-day files and reads them back even when some lines are damaged.
 * Appends go through append_line_locked, except that append_fact_once holds the day's lock over
 * its own read and append; no function here holds two day locks at once. Reads go through
 * take_lines, which sorts lines into facts and unreadable text, and parse_facts_day runs it on the
 * plain text and then on the compacted text. Facts of one id met twice are both returned, so a
 * caller that needs one per id must fold them. append_new_facts joins both sides: it reads ids
 * first and appends last.
 */
#include "core/facts_log.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include <fmt/core.h>

#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "core/gzip.hpp"

namespace halvorix::core {

namespace detail_facts_log {

Status append_line_locked(const seam::TenantStore& store, std::string_view day,
                          std::string_view line) {
  // The handle is declared before the guard, so the guard unlocks first and the handle is released
  // after it. The append must stay inside this scope, because append_fact_once relies on no other
  // append landing between its look and its write.
  NamedLock lock = fact_day_lock(store.tenant, day);
  std::lock_guard guard(*lock);
  return seam::store_append(store, facts_day_key(day), line);
}

// Decodes one UTF-8 character at s[i]; returns its code point and advances i,
// or returns -1 for a byte that does not start a valid sequence.
int32_t next_code_point(std::string_view s, size_t& i) {
  // The caller must pass i below s.size(). On -1 i stays where it was, so a caller that wants to
  // go on must step over the byte itself.
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0xE3 >> 4 is 14, so three bytes. For E3 80 80
  // the loop below builds 3, then 0xC0, then 0x3000, the ideographic space.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return -1;
  int32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return -1;
    cp = (cp << 6) | (cc & 0x3f);
  }
  i += len;
  return cp;
}

bool is_unicode_space(int32_t cp) {
  switch (cp) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20:
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

// How every written fact line begins.
constexpr std::string_view kFactStart = "{\"id\":";

// Where the JSON object that ends a line starts, found by walking back from
// its closing brace over strings and brackets (a quote is escaped when an
// odd run of backslashes stands before it); npos when the line does not end
// in a balanced object. Whatever suffix of the line reads as one object
// starts there, so one parse from there settles it.
size_t last_object_start(std::string_view line) {
  // Walking backwards works where a forward scan would not, since the cut line in front may end
  // inside an open string. In {"id":"a{"id":"b"} the walk meets the last brace, passes the strings
  // "b" and "id", and returns 8, the start of the second object.
  size_t end = line.size();
  while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r')) --end;
  if (end == 0 || line[end - 1] != '}') return std::string_view::npos;
  auto escaped = [&](size_t quote) {
    size_t slashes = 0;
    while (quote > slashes && line[quote - 1 - slashes] == '\\') ++slashes;
    // One backslash before a quote escapes it, while two are an escaped backslash and leave the
    // quote to end its string.
    return slashes % 2 == 1;
  };
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = end; i-- > 0;) {
    char c = line[i];
    if (in_string) {
      if (c == '"' && !escaped(i)) in_string = false;
      continue;
    }
    if (c == '"') {
      if (escaped(i)) return std::string_view::npos;  // a backslash outside a string
      in_string = true;
    } else if (c == '}' || c == ']') {
      ++depth;
    } else if (c == '{' || c == '[') {
      if (depth == 0) return std::string_view::npos;
      // Braces and brackets share one depth count and their kinds are not paired here; the
      // caller's parse of the suffix decides whether it is a real fact.
      if (--depth == 0) return c == '{' ? i : std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// Splits text into lines at "\n" (each losing one trailing "\r") and reads
// them into `out`.
void take_lines(std::string_view text, FactsDay& out, std::unordered_set<std::string>& seen_bad) {
  // One slot per newline and one for a last line without its newline, so the vector need not grow
  // again while this text is read.
  out.facts.reserve(out.facts.size() + static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The whole line is tried first; only a line that fails and is not blank goes on to the search
    // for a joined fact.
    if (auto f = parse_fact_line(line)) {
      out.facts.push_back(std::move(*f));
    } else if (!is_blank_text(line)) {
      // A write cut short by a crash leaves a line without its end, and in
      // files from builds that appended straight after it the next fact is
      // joined to it: take the whole fact at the end of the line, so the
      // cut line costs only itself.
      std::optional<Fact> tail;
      size_t at = last_object_start(line);
      // Position 0 would be the whole line, which has just failed to parse. The check of the start
      // keeps an inner object, such as a fact's data, from being taken for a fact.
      if (at != std::string_view::npos && at > 0 && line.substr(at).starts_with(kFactStart)) {
        if (auto g = parse_fact_line(line.substr(at))) tail = std::move(*g);
      }
      std::string_view bad = tail ? line.substr(0, at) : line;
      // The caller owns seen_bad, so when it passes the same set for the plain and the compacted
      // text, a bad line found in both is listed once.
      if (seen_bad.emplace(bad).second) out.unreadable.emplace_back(bad);
      if (tail) out.facts.push_back(std::move(*tail));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

}  // namespace detail_facts_log

std::string facts_day_key(std::string_view day) { return fmt::format("facts/{}.ndjson", day); }
std::string facts_compacted_key(std::string_view day) {
  return fmt::format("facts/{}.ndjson.gz", day);
}

// The tenant is part of the name, so tenants writing the same day do not wait for each other. Code
// that replaces or removes the plain file has to take this same lock.
NamedLock fact_day_lock(const seam::TenantId& tenant, std::string_view day) {
  return named_lock(fmt::format("{}/{}", tenant.view(), facts_day_key(day)));
}

Status append_fact(const seam::TenantStore& store, const Fact& fact) {
  return append_fact_line(store, fact, write_fact_line(fact));
}

Status append_fact_line(const seam::TenantStore& store, const Fact& fact, std::string_view line) {
  std::string day = format_day(fact.at);
  // The fact's own day goes first, and a failure here returns before the second copy is tried. A
  // fact at 86399 that became known at 86400 goes to two files, as the two times fall on different
  // days.
  HX_TRY(detail_facts_log::append_line_locked(store, day, line));
  std::string known_day = format_day(fact_known_time(fact));
  if (known_day != day) HX_TRY(detail_facts_log::append_line_locked(store, known_day, line));
  return ok();
}

Status append_fact_to_day(const seam::TenantStore& store, const Fact& fact, std::string_view day) {
  return detail_facts_log::append_line_locked(store, day, write_fact_line(fact));
}

bool text_holds_fact(std::string_view text, std::string_view id) {
  // This must match the beginning write_fact_line gives a line, with the id escaped as JSON. The
  // text search is only a cheap filter, and the parse below decides.
  std::string head = "{\"id\":";
  base::json_write_str(head, id);
  head += ',';
  for (size_t at = text.find(head); at != std::string_view::npos; at = text.find(head, at + 1)) {
    // A hit in the middle of a line is a fact joined to a cut line and does not count as whole,
    // although take_lines would recover it.
    if (at != 0 && text[at - 1] != '\n') continue;
    std::string_view line = text.substr(at, text.find('\n', at) - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto f = parse_fact_line(line); f && f->id == id) return true;
  }
  return false;
}

Status append_fact_once(const seam::TenantStore& store, const Fact& fact) {
  const std::string line = write_fact_line(fact);
  std::vector<std::string> days{format_day(fact.at)};
  if (std::string known = format_day(fact_known_time(fact)); known != days[0]) days.push_back(std::move(known));
  for (const std::string& day : days) {
    NamedLock lock = fact_day_lock(store.tenant, day);
    std::lock_guard guard(*lock);
    HX_ASSIGN(auto held, seam::store_read(store, facts_day_key(day)));
    // Going on rather than returning matters: an earlier try may have written the first day and
    // failed on the second, and this call then adds only the missing copy.
    if (held && text_holds_fact(*held, fact.id)) continue;
    HX_TRY(seam::store_append(store, facts_day_key(day), line));
  }
  return ok();
}

Status append_facts(const seam::TenantStore& store, const std::vector<Fact>& facts) {
  // day -> its lines joined, in the order the days first appear.
  std::vector<std::pair<std::string, std::string>> days;
  // The linear search keeps the days in order of first appearance. Newlines go between lines only,
  // so the joined text has none at its end, just like a single line passed to append_line_locked.
  auto add = [&days](std::string day, const std::string& line) {
    auto it = std::find_if(days.begin(), days.end(), [&](const auto& d) { return d.first == day; });
    if (it == days.end()) {
      days.emplace_back(std::move(day), line);
      return;
    }
    it->second += '\n';
    it->second += line;
  };
  for (const Fact& fact : facts) {
    const std::string line = write_fact_line(fact);
    std::string day = format_day(fact.at);
    std::string known_day = format_day(fact_known_time(fact));
    // Compared before the add below moves `day` away.
    const bool twice = known_day != day;
    add(std::move(day), line);
    if (twice) add(std::move(known_day), line);
  }
  for (const auto& [day, lines] : days) HX_TRY(detail_facts_log::append_line_locked(store, day, lines));
  return ok();
}

Result<NewFacts> append_new_facts(const seam::TenantStore& store, const std::vector<Fact>& facts,
                                  std::optional<uint64_t> since) {
  std::map<std::string, std::unordered_set<std::string>> ids;  // day -> the ids its files hold
  // Each day is read at most once per call, from both its plain and its compacted file. The
  // returned pointer stays valid while other days are added, because std::map does not move its
  // elements.
  auto ids_of = [&](const std::string& day) -> Result<std::unordered_set<std::string>*> {
    auto it = ids.find(day);
    if (it == ids.end()) {
      HX_ASSIGN(FactsDay read, read_facts_day(store, day));
      std::unordered_set<std::string> held;
      for (Fact& f : read.facts) held.insert(std::move(f.id));
      it = ids.emplace(day, std::move(held)).first;
    }
    return &it->second;
  };
  std::map<std::string, std::string> lines;  // day -> its lines joined
  auto add = [&lines](const std::string& day, const std::string& line) {
    std::string& joined = lines[day];
    if (!joined.empty()) joined += '\n';
    joined += line;
  };
  NewFacts out;
  for (const Fact& fact : facts) {
    const std::string day = format_day(fact.at);
    bool held = false;
    if (since && *since < fact.at) {
      // Steps by one day of seconds, and YYYY-MM-DD text compares in time order. With since 100000
      // and a fact at 300000, t takes 100000 and 186400, and stops at 272800, which is already the
      // fact's own day.
      for (uint64_t t = *since; !held && format_day(t) < day; t += 86400) {
        HX_ASSIGN(auto* earlier, ids_of(format_day(t)));
        held = earlier->contains(fact.id);
      }
    }
    HX_ASSIGN(auto* own, ids_of(day));
    // The insert both tests and claims the id, so a later fact of this call with the same id and
    // day is skipped too.
    if (held || !own->insert(fact.id).second) {
      ++out.skipped;
      continue;
    }
    const std::string line = write_fact_line(fact);
    add(day, line);
    const std::string known_day = format_day(fact_known_time(fact));
    if (known_day != day) add(known_day, line);
    ++out.appended;
  }
  for (const auto& [day, joined] : lines) HX_TRY(detail_facts_log::append_line_locked(store, day, joined));
  return out;
}

bool is_blank_text(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    // Bytes that do not decode count as content, so such a line is not dropped as blank. An empty
    // line is blank.
    int32_t cp = detail_facts_log::next_code_point(line, i);
    if (cp < 0 || !detail_facts_log::is_unicode_space(cp)) return false;
  }
  return true;
}

FactsDay parse_facts_lines(std::string_view plain) {
  FactsDay out;
  std::unordered_set<std::string> seen_bad;
  // Bad bytes in a plain file are replaced instead of failing the read, so one damaged line does
  // not hide the rest of the day. The copy is made only when it is needed.
  if (base::utf8_valid(plain)) {
    detail_facts_log::take_lines(plain, out, seen_bad);
  } else {
    std::string text = base::utf8_lossy(plain);
    detail_facts_log::take_lines(text, out, seen_bad);
  }
  return out;
}

Result<FactsDay> parse_facts_day(const seam::TenantStore& store, std::string_view day,
                                 std::optional<std::string_view> plain) {
  FactsDay out;
  std::unordered_set<std::string> seen_bad;
  if (plain) {
    if (base::utf8_valid(*plain)) {
      detail_facts_log::take_lines(*plain, out, seen_bad);
    } else {
      std::string text = base::utf8_lossy(*plain);
      detail_facts_log::take_lines(text, out, seen_bad);
    }
  }
  // A day without a compacted file is normal, but one that does not unzip or is not UTF-8 fails
  // the whole day, unlike a damaged plain file.
  std::string gz_key = facts_compacted_key(day);
  HX_ASSIGN(auto gz, seam::store_read(store, gz_key));
  if (gz) {
    auto text = gunzip_bytes(*gz);
    if (!text) return fail(std::move(text.error()).context("reading {}", gz_key));
    if (!base::utf8_valid(*text)) return fail("reading {}: the text is not UTF-8", gz_key);
    detail_facts_log::take_lines(*text, out, seen_bad);
  }
  return out;
}

Result<FactsDay> read_facts_day(const seam::TenantStore& store, std::string_view day) {
  HX_ASSIGN(auto plain, seam::store_read(store, facts_day_key(day)));
  if (!plain) return parse_facts_day(store, day, std::nullopt);
  return parse_facts_day(store, day, std::string_view(*plain));
}

Result<std::vector<std::string>> list_fact_days(const seam::TenantStore& store) {
  HX_ASSIGN(auto keys, seam::store_list(store, "facts"));
  std::vector<std::string> days;
  for (std::string_view k : keys) {
    if (!k.starts_with("facts/")) continue;
    k.remove_prefix(6);
    if (k.ends_with(".ndjson.gz")) k.remove_suffix(10);
    else if (k.ends_with(".ndjson")) k.remove_suffix(7);
    else continue;
    days.emplace_back(k);
  }
  // A day with both a plain and a compacted file is listed twice until here; unique drops only
  // neighbours, so the sort must come first.
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  return days;
}

}  // namespace halvorix::core
