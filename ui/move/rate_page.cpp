/*
 * Turns the posted fields into one `rate` call and picks the page's ending by its outcome.
 * rate_page first puts `back` and `note` through their two helpers, then checks the fields, makes
 * the call and appends to one HTML body. A thumbs-down without a note leads to a form that posts
 * here again, so one decision can be sent twice: first bare, then with the note.
 */
#include "ui/move/rate_page.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/move/move_page.hpp"
#include "ui/shell.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_rate_page {

// Equals the textarea's maxlength in note_form; change the two together.
constexpr size_t kNoteChars = 500;

bool rated_kind(std::string_view kind) { return kind == "job" || kind == "placement" || kind == "verdict"; }

// The end of the first `n` characters of UTF-8 text.
size_t char_prefix_end(std::string_view text, size_t n) {
  // Steps over one lead byte, then its continuation bytes (10xxxxxx), so a cut never splits a
  // character. For "é!" and n = 1, `at` goes to 1, then past the second byte of é to 2.
  size_t at = 0;
  for (size_t chars = 0; at < text.size() && chars < n; ++chars) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return at;
}

// Begins by closing the two divs that rate_page opened, so rate_page must not close them again.
// The hidden step=note keeps an empty note from bringing the form back.
std::string note_form(std::string_view kind, std::string_view id, std::string_view back) {
  return fmt::format("<p>Noted. What went wrong? You can leave this empty.</p></div></div><form class=\"form "
                     "rate-note\" method=post action=/rate>{}<input type=hidden name=thumb value=down><input "
                     "type=hidden name=step value=note><label><textarea name=note rows=3 maxlength=500 "
                     "placeholder=\"what went wrong?\"></textarea></label><button class=btn>Send</button> <a "
                     "href=\"{}\">Skip</a></form>",
                     rate_hidden_inputs(kind, id, back), html_escape(back));
}

}  // namespace detail_rate_page

std::string rate_back_path(std::string_view back) {
  // A browser reads what follows "//" as a host name, and takes a backslash for a slash.
  const bool safe = !back.empty() && back.front() == '/' && !back.starts_with("//") &&
                    back.find_first_of("\n\r\\") == std::string_view::npos;
  return safe ? std::string(back) : std::string("/moves");
}

std::string rate_note_text(std::string_view note) {
  const std::string_view trimmed = ui_trim_text(note);
  return std::string(trimmed.substr(0, detail_rate_page::char_prefix_end(trimmed, detail_rate_page::kNoteChars)));
}

std::string rate_page(const PageCtx& ctx, const nlohmann::json& fields, bool posted) {
  namespace d = detail_rate_page;
  const std::string back = rate_back_path(text_of(fields, "back"));
  const std::string note = rate_note_text(text_of(fields, "note"));
  const std::string_view kind = text_of(fields, "kind"), id = text_of(fields, "id");
  const std::string_view thumb = text_of(fields, "thumb"), step = text_of(fields, "step");
  std::string body = "<div class=main-head><div><h1>Thanks</h1>";
  bool asked_note = false;
  if (posted && d::rated_kind(kind) && !id.empty() && (thumb == "up" || thumb == "down")) {
    nlohmann::json args{{"target", id}, {"rating", thumb}};
    if (!note.empty()) args["note"] = note;
    if (!ctx.call("rate", args)) {
      body += "<p>That could not be recorded just now. Nothing is wrong with your change.</p>";
    } else if (thumb == "down" && note.empty() && step != "note") {
      body += d::note_form(kind, id, back);
      asked_note = true;
    } else {
      body += "<p>Noted.</p>";
    }
  } else {
    body += "<p>There is nothing to rate here.</p>";
  }
  if (!asked_note) body += fmt::format("</div></div><p><a href=\"{}\">Back to where you were</a></p>", html_escape(back));
  return project_page_shell(ctx, NavId::changes, "Thanks", std::nullopt, body);
}

}  // namespace halvorix::ui
