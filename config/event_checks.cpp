/*
 * Answers questions about an On that has been read: which checks an event runs, which steps follow
 * a landing, how entries are labelled and when a schedule fires. checks_for_event asks selects()
 * about each entry of the event's kind, and selects() leans on parse_upstream_from and
 * event_glob_match. last_schedule_fire walks back minute by minute and asks schedule_matches each
 * time, whose binary searches need the sorted lists that parse_schedule_cron builds. The functions
 * keep no state between calls.
 */
#include "config/event_checks.hpp"

#include <algorithm>

#include "core/clock.hpp"

namespace halvorix::config {

namespace detail_event_checks {

// The text as Unicode scalar values; a byte that does not start a valid
// sequence stands for itself.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the text falls back to one byte, which also keeps the s[i +
    // k] reads below in bounds.
    if (len == 0 || i + len > s.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    // The lead byte gives its payload bits and each following byte adds six: C3 A9 starts as 0x03
    // and becomes (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool good = true;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) good = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!good) {
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// A schedule is compared as written, so `@daily` and `0 0 * * *` are different entries though they
// fire together. An upstream entry needs the same repo text and a ref its glob matches; one that
// does not split selects nothing.
bool selects(const Hook& h, const Event& e) {
  switch (e.kind) {
    case EventKind::schedule: return h.cron && *h.cron == e.text;
    case EventKind::tag:
      if (h.tags.empty()) return true;
      return std::any_of(h.tags.begin(), h.tags.end(), [&](const std::string& g) { return event_glob_match(g, e.text); });
    case EventKind::upstream: {
      if (!h.from) return false;
      auto src = parse_upstream_from(*h.from);
      return src && src->first == e.text && event_glob_match(src->second, e.ref);
    }
    default: return true;
  }
}

bool holds(const std::vector<uint32_t>& list, uint32_t v) { return std::binary_search(list.begin(), list.end(), v); }

// C++ division rounds toward zero, so one is taken off when there is a remainder and the signs
// differ: floor_div(-1, 86400) is 0 - 1 = -1, the day before the epoch.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace detail_event_checks

EventChecks checks_for_event(const On& on, const Event& event) {
  EventChecks out;
  for (const Hook& h : on.of(event.kind)) {
    if (!detail_event_checks::selects(h, event)) continue;
    out.gates = out.gates || h.blocks;
    for (const auto& c : h.checks)
      if (std::find(out.checks.begin(), out.checks.end(), c) == out.checks.end()) out.checks.push_back(c);
  }
  if (event.kind == EventKind::move) out.gates = true;
  return out;
}

bool event_glob_match(std::string_view glob_text, std::string_view text_bytes) {
  std::u32string g = detail_event_checks::code_points(glob_text);
  std::u32string t = detail_event_checks::code_points(text_bytes);
  size_t gi = 0, ti = 0;
  size_t star = std::u32string::npos, mark = 0;
  while (ti < t.size()) {
    if (gi < g.size() && g[gi] == U'*') {
      star = gi++;
      mark = ti;
    } else if (gi < g.size() && (g[gi] == U'?' || g[gi] == t[ti])) {
      ++gi;
      ++ti;
    } else if (star != std::u32string::npos) {
      // On a mismatch the last `*` takes one more character and matching resumes after it. For
      // `a*b` on `acb`, `b` meets `c`, so mark goes from 1 to 2 and `b` then matches. Earlier
      // stars need no retry, as they already have their shortest fit.
      gi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (gi < g.size() && g[gi] == U'*') ++gi;
  return gi == g.size();
}

std::vector<Step> landed_steps(const On& on) {
  std::vector<Step> steps;
  for (const Hook& h : on.landed) {
    if (h.step) {
      // A step entry gives its step alone; check names set beside it are passed over.
      steps.push_back(*h.step);
      continue;
    }
    for (const auto& c : h.checks) steps.push_back(RunStep{c});
  }
  return steps;
}

std::optional<Release> first_release_step(const On& on) {
  for (const Hook& h : on.landed)
    if (h.step)
      if (const auto* r = std::get_if<Release>(&*h.step)) return *r;
  return std::nullopt;
}

std::vector<Event> event_triggers(const On& on) {
  std::vector<Event> out;
  for (EventKind kind : kEventKinds) {
    for (const Hook& h : on.of(kind)) {
      switch (kind) {
        case EventKind::schedule: out.push_back(Event::schedule(h.cron.value_or(""))); break;
        // The first glob serves as the tag's name. A glob matches its own text, so
        // checks_for_event still selects this entry; the same holds for the upstream ref below.
        case EventKind::tag: out.push_back(Event::tag(h.tags.empty() ? std::string() : h.tags.front())); break;
        case EventKind::upstream:
          if (h.from)
            if (auto src = parse_upstream_from(*h.from)) out.push_back(Event::upstream(src->first, src->second));
          break;
        default: out.push_back(Event{kind, {}, {}}); break;
      }
    }
  }
  return out;
}

std::string event_entry_label(const Hook& h, EventKind event) {
  std::string label;
  switch (event) {
    case EventKind::tag: {
      label = "tag ";
      if (h.tags.empty()) label += "*";
      for (size_t i = 0; i < h.tags.size(); ++i) {
        if (i) label += ' ';
        label += h.tags[i];
      }
      break;
    }
    case EventKind::schedule: label = fmt::format("schedule {}", h.cron.value_or("?")); break;
    case EventKind::upstream: label = fmt::format("upstream {}", h.from.value_or("?")); break;
    default: label = std::string(event_name(event)); break;
  }
  if (h.blocks) label += " (blocks)";
  return label;
}

std::vector<EntryLabel> event_entry_labels(const On& on) {
  std::vector<EntryLabel> out;
  for (EventKind kind : kEventKinds)
    for (const Hook& h : on.of(kind))
      if (h.has_checks()) out.push_back({event_entry_label(h, kind), kind, h});
  return out;
}

bool hooks_is_empty(const Hooks& hooks) {
  return std::all_of(hooks.begin(), hooks.end(), [](const Hook& h) { return h.checks.empty() && !h.step; });
}

bool schedule_matches(const EventCron& c, int64_t t) {
  using namespace detail_event_checks;
  int64_t days = floor_div(t, 86400);
  int64_t secs = t - days * 86400;
  uint32_t minute = static_cast<uint32_t>((secs / 60) % 60);
  uint32_t hour = static_cast<uint32_t>(secs / 3600);
  const core::CivilDate date = core::civil_from_days(days);
  const uint32_t month = date.month, day = date.day;
  // Day 0 was a Thursday, which is 4 when Sunday is 0. The remainder can be negative: day -5 gives
  // -1, moved to 6, a Saturday.
  int64_t wd = (days + 4) % 7;
  uint32_t weekday = static_cast<uint32_t>(wd < 0 ? wd + 7 : wd);
  if (!holds(c.minutes, minute) || !holds(c.hours, hour) || !holds(c.months, month)) return false;
  bool dom = holds(c.days, day);
  bool dow = holds(c.weekdays, weekday);
  // With either_day set, `0 0 13 * 5` fires on every 13th and also on every Friday.
  return c.either_day ? (dom || dow) : (dom && dow);
}

std::optional<int64_t> last_schedule_fire(const EventCron& cron, int64_t after, int64_t at) {
  constexpr int64_t kLookBack = 34'560'000;  // 400 days
  int64_t floor = at < kLookBack ? 0 : at - kLookBack;
  int64_t lower = std::max(after, floor);
  // Starts at the minute holding `at` and leaves out the lower bound, so passing the last firing
  // as `after` does not return it again: `after` 120 with `at` 130 gives nothing. Without a match
  // up to 400 * 1440 = 576,000 minutes are tried.
  for (int64_t m = detail_event_checks::floor_div(at, 60) * 60; m > lower; m -= 60)
    if (schedule_matches(cron, m)) return m;
  return std::nullopt;
}

std::string event_display(const Event& e) {
  switch (e.kind) {
    case EventKind::schedule: return fmt::format("schedule {}", e.text);
    case EventKind::tag: return fmt::format("tag {}", e.text);
    case EventKind::upstream: return fmt::format("upstream {}@{}", e.text, e.ref);
    default: return std::string(event_name(e.kind));
  }
}

}  // namespace halvorix::config
