/*
 * Builds page markup and short texts by appending to a string that each function owns and returns,
 * so calls share no state and may come in any order. Plain texts go through push_escaped or
 * html_escape on the way in, while the parameters and fields marked as HTML, and hrefs, are
 * appended untouched and must arrive escaped. The ledger table is the one multi-step path:
 * placed_columns first condenses the leading columns into table-level attributes, then the row
 * loop writes only the classes those attributes do not cover.
 */
#include "ui/widgets/html.hpp"

#include <cctype>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/web/request_helpers.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/page_buffer.hpp"

namespace halvorix::ui {

std::string html_escape(std::string_view text) { return daemon::html_escape(text); }

std::string url_encode(std::string_view text) {
  std::string out;
  percent_encode_into(text, out);
  return out;
}

std::string url_encode_component(std::string_view text) { return url_encode(text); }

// The separator is already an HTML entity, so the result goes straight into an attribute and must
// not be escaped again. The parts are not encoded here; callers percent-encode them first. For
// "/p" with "", "a=1" and "b=2" the empty part leaves `first` set, and the result is
// /p?a=1&amp;b=2.
std::string url_with_query(std::string_view path, const std::vector<std::string>& parts) {
  std::string out(path);
  bool first = true;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    out += first ? "?" : "&amp;";
    out += part;
    first = false;
  }
  return out;
}

std::optional<std::string> outside_href(std::string_view url) {
  const auto scheme = [url](std::string_view s) {
    if (url.size() <= s.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != s[i]) return false;
    // Only the address is lowered, so the schemes passed in have to be lower case. The cast above
    // matters because std::tolower is undefined for negative char values.
    return true;
  };
  if (!scheme("https://") && !scheme("http://")) return std::nullopt;
  return html_escape(url);
}

// Copies the text, because text_of returns a view into `value` that would dangle once the document
// is gone.
std::string json_str_field(const nlohmann::json& value, std::string_view key) {
  return std::string(text_of(value, key));
}

// A time of 0 stands for no event. A time ahead of `now` counts as 0 seconds, since the unsigned
// subtraction would otherwise wrap to a huge age. Divisions round down: 7199 seconds read "1h
// ago".
std::string format_ago(uint64_t time, uint64_t now) {
  if (time == 0) return "never";
  const uint64_t d = now > time ? now - time : 0;
  if (d < 60) return fmt::format("{}s ago", d);
  if (d < 3600) return fmt::format("{}m ago", d / 60);
  if (d < 86400) return fmt::format("{}h ago", d / 3600);
  return fmt::format("{}d ago", d / 86400);
}

// Shows at most two units and drops the rest: 3725 seconds leave 125 after the hour, which is 2
// whole minutes, so the text is "1h 2m".
std::string format_secs_short(uint64_t secs) {
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m {}s", secs / 60, secs % 60);
  return fmt::format("{}h {}m", secs / 3600, secs % 3600 / 60);
}

std::string due_in_text(uint64_t due, uint64_t now) {
  // The strict comparison keeps the subtraction from wrapping and makes the very second of `due`
  // read as "due".
  if (now < due) return "in " + format_secs_short(due - now);
  return "due";
}

// Rounding comes before the split into dollars and cents so that a carry reaches the dollars:
// 995000 becomes 1000000 and prints $1.00. For 1234567890 the sum is 1234572890, giving 1234
// dollars, grouped as 1,234, and 123457 % 100 = 57 cents: $1,234.57.
std::string format_usd_micros(uint64_t micros) {
  // Half a cent up; the sum stays in range for every amount below 2^64 - 5000.
  const uint64_t sum = micros > UINT64_MAX - 5000 ? UINT64_MAX : micros + 5000;
  const std::string dollars = fmt::format("{}", sum / 1000000);
  std::string grouped;
  for (size_t i = 0; i < dollars.size(); ++i) {
    // A comma goes in where the digits still to come form whole groups of three; i > 0 prevents a
    // leading one in "123".
    if (i > 0 && (dollars.size() - i) % 3 == 0) grouped += ',';
    grouped += dollars[i];
  }
  return fmt::format("${}.{:02}", grouped, sum / 10000 % 100);
}

std::string chip_html(std::string_view kind, std::string_view text) {
  std::string out = "<span class=\"v v-";
  push_escaped(out, kind);
  out += "\">";
  push_escaped(out, text);
  out += "</span>";
  return out;
}

// Labels are escaped here, but `value` and `delta` go in raw, so a caller showing plain text in
// them has to escape it first.
std::string kpi_row(const std::vector<Kpi>& figures) {
  std::string out = "<div class=\"kpis\">";
  for (const auto& f : figures) {
    out += "<div class=\"kpi\"><span class=\"label\">";
    push_escaped(out, f.label);
    out += f.headline ? "</span><div class=\"fig\">" : "</span><div class=\"val\">";
    out += f.value;
    out += "</div><span class=\"delta\">";
    out += f.delta;
    out += "</span></div>";
  }
  out += "</div>";
  return out;
}

std::string kv_table(const std::vector<KvRow>& rows) {
  std::string out = "<div class=\"ledger\"><table class=\"lt\"><tbody>";
  for (const auto& r : rows) {
    out += "<tr><td class=\"dim\">";
    push_escaped(out, r.key);
    out += "</td><td class=\"wrap-ok\">";
    out += r.value;
    out += "</td></tr>";
  }
  out += "</tbody></table></div>";
  return out;
}

// The bar's length is a class in steps of five, rounded to the nearest: 52 gives (52 + 2) / 5 * 5
// = 50 and 53 gives 55. Only the length is capped; at 130 percent the class is p100 while the
// title still says 130%.
std::string bar_meter(uint64_t percent, bool warn) {
  const uint64_t capped = percent > 100 ? 100 : percent;
  const uint64_t step = (capped + 2) / 5 * 5;
  return fmt::format("<div class=\"bar-meter\" title=\"{}%\"><i class=\"p{}{}\"></i></div>", percent, step,
                     warn ? " w" : "");
}

// The order of the words is fixed, with the column's own class last. "c-move" is given only to a
// first body cell whose column has no class of its own. Returning none rather than an empty text
// lets the caller leave out the attribute.
std::optional<std::string> ledger_column_classes(const LedgerColumn& column, bool first_body_cell) {
  std::string out;
  const auto add = [&out](std::string_view word) {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
  };
  if (column.numeric) add("r");
  if (column.hide_small) add("hide-s");
  if (first_body_cell && column.own_class.empty()) add("c-move");
  add(column.own_class);
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {

// A ledger's columns up to this place are told once, on the table: the
// stylesheet reads a cell's column by its place in the row. Cells of later
// columns carry their classes and labels themselves.
constexpr size_t kPlacedColumns = 12;

// What the table says of its placed columns: the tokens of its `data-c`
// (r: numeric, h: hidden on small screens, v: "c-v", g: "grow", each with the
// column's place) and the labels of its stacked cells as the custom
// properties `--kN`; and the classes each placed column's cells still carry
// (own classes the stylesheet does not read by place).
struct PlacedColumns {
  std::string tokens;
  std::string labels;
  // Indexed like the columns, with an empty text for a column that has nothing left to carry.
  std::vector<std::string> cell_classes;
};

// Quotes a text for CSS only; the caller still has to escape it for the HTML attribute around it.
// Bytes from 0x80 up pass unchanged, which keeps UTF-8 titles intact.
void push_css_string(std::string& out, std::string_view text) {
  out += '\'';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      // The space ends the hex escape, so a following character such as "b" is not read as another
      // digit. A newline becomes "\a ".
      out += fmt::format("\\{:x} ", byte);
    } else {
      out += c;
    }
  }
  out += '\'';
}

// Sorts each leading column's traits into what the table tells and what the cells keep. A second
// column titled Cost, numeric, with own class "c-v wide", adds the tokens "r2 v2" and the label
// --k2:'Cost', and its cells keep "wide".
PlacedColumns placed_columns(const std::vector<LedgerColumn>& columns) {
  PlacedColumns placed;
  const auto token = [&placed](char kind, size_t place) {
    if (!placed.tokens.empty()) placed.tokens += ' ';
    placed.tokens += kind;
    placed.tokens += std::to_string(place);
  };
  for (size_t i = 0; i < columns.size() && i < kPlacedColumns; ++i) {
    const LedgerColumn& c = columns[i];
    const size_t place = i + 1;
    if (c.numeric) token('r', place);
    if (c.hide_small) token('h', place);
    std::string kept;
    size_t from = 0;
    const std::string_view own = c.own_class;
    while (from < own.size()) {
      size_t to = own.find(' ', from);
      if (to == std::string_view::npos) to = own.size();
      const std::string_view word = own.substr(from, to - from);
      // Steps past the space; after the last word this lies beyond the end and stops the loop.
      // Doubled spaces yield empty words, skipped below.
      from = to + 1;
      if (word.empty()) continue;
      if (word == "c-v") {
        token('v', place);
      } else if (word == "grow") {
        token('g', place);
      } else {
        if (!kept.empty()) kept += ' ';
        kept += word;
      }
    }
    // Pushed even when empty, and before the first column is skipped below, so that index i here
    // stays column i for ledger_table.
    placed.cell_classes.push_back(std::move(kept));
    // The first column gets no label property, so the numbering of the labels starts at --k2.
    if (i == 0) continue;
    if (!placed.labels.empty()) placed.labels += ';';
    placed.labels += fmt::format("--k{}:", place);
    push_css_string(placed.labels, c.title);
  }
  return placed;
}

}  // namespace

std::string ledger_table(std::string_view label, const std::vector<LedgerColumn>& columns,
                         const std::vector<LedgerRow>& rows, std::string_view empty_text) {
  std::string out;
  if (rows.empty()) {
    out = "<div class=\"ledger\"><p class=\"empty\">";
    push_escaped(out, empty_text);
    out += "</p></div>";
    return out;
  }
  const auto class_attr = [&out](const std::optional<std::string>& classes) {
    if (!classes) return;
    out += " class=\"";
    push_escaped(out, *classes);
    out += '"';
  };
  const PlacedColumns placed = placed_columns(columns);
  out = "<div class=\"ledger\" tabindex=\"0\" role=\"region\" aria-label=\"";
  push_escaped(out, label);
  out += "\"><table class=\"lt stack\"";
  if (!placed.tokens.empty()) {
    out += " data-c=\"";
    out += placed.tokens;
    out += '"';
  }
  if (!placed.labels.empty()) {
    out += " style=\"";
    // The titles are already quoted for CSS. HTML escaping has to come second, because a browser
    // decodes the attribute before it parses the style.
    push_escaped(out, placed.labels);
    out += '"';
  }
  out += "><caption class=\"sr\">";
  push_escaped(out, label);
  out += "</caption><thead><tr>";
  for (const auto& c : columns) {
    out += "<th scope=\"col\"";
    // Headings carry their full class list, including the words that placed body cells leave to
    // the table's tokens.
    class_attr(ledger_column_classes(c, false));
    out += '>';
    push_escaped(out, c.title);
    out += "</th>";
  }
  out += "</tr></thead><tbody>";
  for (const auto& row : rows) {
    out += "<tr>";
    // Cells beyond the last column are dropped, which also keeps columns[i] in range; a short row
    // is not padded.
    const size_t n = std::min(row.size(), columns.size());
    for (size_t i = 0; i < n; ++i) {
      out += "<td";
      // Cells of placed columns write only their leftover classes, and no class attribute when
      // none are left. From the thirteenth column on, each cell carries its full classes and its
      // title as data-k.
      if (i < placed.cell_classes.size()) {
        if (!placed.cell_classes[i].empty()) class_attr(placed.cell_classes[i]);
      } else {
        class_attr(ledger_column_classes(columns[i], false));
        out += " data-k=\"";
        push_escaped(out, columns[i].title);
        out += '"';
      }
      out += '>';
      // Cells are finished HTML, so any plain text in a row must have been escaped by whoever
      // built it.
      out += row[i];
      out += "</td>";
    }
    out += "</tr>";
  }
  out += "</tbody></table></div>";
  return out;
}

std::string panel_head(std::string_view title, const std::optional<std::pair<std::string, std::string>>& link) {
  std::string out = "<div class=\"panel-h\"><h2>";
  push_escaped(out, title);
  out += "</h2>";
  if (link) {
    out += "<a href=\"";
    // Goes in unescaped, which suits results of url_with_query and outside_href; escaping here
    // would double their entities.
    out += link->first;
    out += "\">";
    push_escaped(out, link->second);
    out += "</a>";
  }
  out += "</div>";
  return out;
}

// `kind` only picks the chip's class, as its text is fixed to "alarm". The row values pass through
// kv_table as raw HTML, whereas name, text and time are escaped here.
std::string alarm_panel(std::string_view kind, const std::vector<KvRow>& rows, std::string_view name,
                        std::string_view text, std::string_view time_text) {
  std::string out = "<div class=\"alarm\">" + chip_html(kind, "alarm") + "<div>" + kv_table(rows) + " on <b>";
  push_escaped(out, name);
  out += "</b><p>";
  push_escaped(out, text);
  out += "</p></div><span class=\"when\">";
  push_escaped(out, time_text);
  out += "</span></div>";
  return out;
}

std::string main_head(std::string_view title, std::string_view lead_html, std::string_view actions_html) {
  std::string out = "<div class=\"main-head\"><div><h1>";
  push_escaped(out, title);
  out += "</h1><p>";
  // The lead sits inside a paragraph, so it should hold inline markup only; a block element such
  // as a div would end the paragraph early.
  out += lead_html;
  out += "</p></div><div class=\"head-actions\">";
  out += actions_html;
  out += "</div></div>";
  return out;
}

}  // namespace halvorix::ui
