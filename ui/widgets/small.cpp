/*
 * Builds short HTML pieces by appending to a string, with text from outside escaped as it is
 * added. State words are looked up in a fixed table that gives both the chip's kind and the word
 * shown. Words missing from the tables still appear, shown as they were given, so a new state or
 * event does not vanish from a page.
 */
#include "ui/widgets/small.hpp"

#include <array>
#include <utility>

#include "ui/widgets/event_kinds.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/page_buffer.hpp"

namespace halvorix::ui {

namespace detail_small {

// `word` is the state as the data spells it, `kind` is what the chip builder is given, and `shown`
// is the reader's text. They can all differ: "judged nothing" gives kind "wait" and text "no
// result".
struct StateWord {
  std::string_view word, kind, shown;
};

// The size must follow the rows. Too many rows fail to compile, while too few leave blank entries
// that an empty state would match.
constexpr std::array<StateWord, 14> kStateWords{{
    {"red", "red", "red"},
    {"error", "red", "error"},
    {"failed", "red", "failed"},
    {"conflict", "red", "conflict"},
    {"green", "green", "green"},
    {"reused", "green", "reused"},
    {"standing", "green", "standing"},
    {"landed", "merged", "merged"},
    {"merged", "merged", "merged"},
    {"judging", "run", "running"},
    {"running", "run", "running"},
    {"preparing", "run", "preparing"},
    {"debouncing", "run", "debouncing"},
    {"judged nothing", "wait", "no result"},
}};

}  // namespace detail_small

std::string log_file_panel(std::string_view name, std::string_view detail, std::string_view failure,
                           std::string_view log) {
  std::string out = "<div class=\"file\"><div class=\"file-tab\">";
  push_escaped(out, name);
  out += "<span>";
  push_escaped(out, detail);
  out += "</span></div>";
  // An empty failure text leaves out the whole line, while the log block is written even for an
  // empty log.
  if (!failure.empty()) {
    out += "<div class=\"failed\">Failed: ";
    push_escaped(out, failure);
    out += "</div>";
  }
  out += "<pre class=\"log\" tabindex=\"0\">";
  push_escaped(out, log);
  out += "</pre></div>";
  return out;
}

std::string move_span(std::string_view from, std::string_view to) {
  // Past this many bytes a branch name is cut on the page, its whole text
  // kept in the title.
  constexpr size_t kLongBranch = 28;
  std::string out = "<span class=\"move\">";
  // The length is in bytes, so accented letters count more than once: 28 bytes stay plain and 29
  // get the cut style. The full name is written in both the title and the body, so the shortening
  // is left to the style.
  if (from.size() > kLongBranch) {
    out += "<span class=cut title=\"";
    push_escaped(out, from);
    out += "\">";
    push_escaped(out, from);
    out += "</span>";
  } else {
    push_escaped(out, from);
  }
  out += "<span class=\"to\">→</span>";
  push_escaped(out, to);
  out += "</span>";
  return out;
}

std::string state_chip(std::string_view state) {
  for (const auto& w : detail_small::kStateWords)
    if (w.word == state) return chip_html(w.kind, w.shown);
  // An unlisted state takes the waiting look and keeps its own word.
  return chip_html("wait", state);
}

std::string event_kind_label(std::string_view kind) {
  if (auto text = event_kind_text(kind))
    return "<b>" + html_escape(*text) + "</b> <code>" + html_escape(kind) + "</code>";
  return "<code>" + html_escape(kind) + "</code>";
}

}  // namespace halvorix::ui
