/*
 * Turns one HTML page into markdown in a single forward pass. `site_markdown` cuts out the main
 * region and splits it at "<" and ">": text runs go to `Walk::text`, tags to `Walk::tag`, and both
 * append to the same output. `Walk` carries the state that outlives a single tag: the depth inside
 * skipped elements, the open links, whether a code block is open, and the table cell and row being
 * collected. `finish` tidies blank lines at the end, so the tag rules may emit line breaks freely.
 */
#include "ui/site/site_markdown.hpp"

#include <vector>

#include "base/utf8.hpp"
#include "ui/site/site_origin.hpp"

namespace halvorix::ui {

namespace detail_site_markdown {

// The result serves both as a yes/no answer and as the number of bytes to drop, so 0 has to mean
// that no white space is at the front.
size_t space_at(std::string_view s) { return s.empty() ? 0 : base::unicode_space_at(s, 0); }

// The search goes on behind the inserted text. Without that, turning "|" into "\|" would find its
// own output again and never end. `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

std::string decode(std::string_view text) {
  std::string out(text);
  replace_all(out, "&nbsp;", " ");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  // The ampersand comes last so that text is decoded once only: "&amp;lt;" becomes "&lt;" and not
  // "<".
  replace_all(out, "&amp;", "&");
  return out;
}

bool skipped(std::string_view name) {
  return name == "svg" || name == "nav" || name == "form" || name == "style" || name == "script" ||
         name == "button" || name == "details";
}

struct Walk {
  std::string out;
  // Depth of open skipped elements; text and other tags count only while it is 0.
  int skip = 0;
  // Addresses of the links still open, innermost last; markdown needs the address after the label,
  // so it waits here for the end tag.
  std::vector<std::string> links;
  bool pre = false;
  bool in_cell = false;
  std::string cell;
  std::vector<std::string> row;
  size_t rows = 0;

  std::string& target() { return in_cell ? cell : out; }

  void text(std::string_view raw) {
    const std::string t = decode(raw);
    std::string& to = target();
    if (pre) {
      to += t;
      return;
    }
    std::string_view rest = t;
    while (!rest.empty()) {
      if (space_at(rest)) {
        while (size_t m = space_at(rest)) rest.remove_prefix(m);
        // A run of white space becomes one space, and none at the start of the buffer or after a
        // space or line break. Because the check looks at the buffer and not at `raw`, it also
        // holds across tags: "a " followed by " b" gives "a b".
        if (!to.empty() && to.back() != ' ' && to.back() != '\n') to += ' ';
        continue;
      }
      to += rest.front();
      rest.remove_prefix(1);
    }
  }

  void end_cell() {
    std::string joined;
    for (std::string_view word : base::unicode_words(cell)) {
      if (!joined.empty()) joined += ' ';
      joined += word;
    }
    // A bare "|" in a cell would be read as a column border.
    replace_all(joined, "|", "\\|");
    row.push_back(std::move(joined));
    in_cell = false;
    cell.clear();
  }

  void end_row() {
    if (row.empty()) return;
    out += "\n| ";
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) out += " | ";
      out += row[i];
    }
    out += " |";
    // Markdown wants a separator below the first row, whether or not the HTML used th: two cells
    // give "|---|---|".
    if (rows == 0) {
      out += "\n|";
      for (size_t i = 0; i < row.size(); ++i) out += "---|";
    }
    ++rows;
    row.clear();
  }

  // `tag` runs from "<" to ">" inclusive. The name is read in lower case up to the first character
  // that is no letter or digit, so "<H2 class=x>" gives "h2"; a name without a rule writes
  // nothing.
  void tag(std::string_view tag) {
    const bool closing = tag.size() > 1 && tag[1] == '/';
    size_t i = 1;
    while (i < tag.size() && tag[i] == '/') ++i;
    std::string name;
    for (; i < tag.size(); ++i) {
      const char c = tag[i];
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        name += c;
      } else if (c >= 'A' && c <= 'Z') {
        name += static_cast<char>(c - 'A' + 'a');
      } else {
        break;
      }
    }
    // Handled before the `skip` test below, as the end tag of a skipped element must still be able
    // to lower the count. A self-closed "<svg/>" does not raise it, since no end tag will follow.
    if (skipped(name)) {
      if (closing) {
        if (skip > 0) --skip;
      } else if (!(tag.size() >= 2 && tag[tag.size() - 2] == '/')) {
        ++skip;
      }
      return;
    }
    if (skip > 0) return;
    std::string& to = target();
    if (name == "a") {
      if (!closing) {
        std::string href;
        if (const size_t at = tag.find("href="); at != std::string_view::npos) {
          const size_t q = tag.find('"', at + 5);
          if (q != std::string_view::npos) {
            const size_t e = tag.find('"', q + 1);
            href = std::string(tag.substr(q + 1, e == std::string_view::npos ? std::string_view::npos : e - q - 1));
          }
        }
        // Pushed even when no address was found, so that the end tag pops its own entry and not
        // that of an outer link.
        links.push_back(std::move(href));
        to += '[';
      } else {
        std::string href;
        if (!links.empty()) {
          href = std::move(links.back());
          links.pop_back();
        }
        to += "](";
        // A link from the site's root means nothing once the markdown is read elsewhere, so it is
        // made absolute.
        if (href.starts_with('/')) to += canonical_origin();
        to += href;
        to += ')';
      }
    } else if (name == "b" || name == "strong") {
      to += "**";
    } else if (name == "p" || name == "div" || name == "section" || name == "figure" || name == "ul" ||
               name == "ol" || name == "dl") {
      to += "\n\n";
    } else if (name == "h1" || name == "h2" || name == "h3" || name == "h4") {
      to += "\n\n";
      if (!closing) {
        to += std::string(static_cast<size_t>(name[1] - '0'), '#');
        to += ' ';
      }
    } else if (name == "li" || name == "dt") {
      if (!closing) to += "\n- ";
    } else if (name == "dd") {
      if (!closing) to += ": ";
    } else if (name == "br") {
      to += '\n';
    } else if (name == "pre") {
      if (!closing) {
        to += "\n\n```\n";
        pre = true;
      } else {
        to += "\n```\n\n";
        pre = false;
      }
    } else if (name == "code") {
      // Inside a fenced block a backtick would show up as part of the code.
      if (!pre) to += '`';
    } else if (name == "tr") {
      if (!closing)
        row.clear();
      else
        end_row();
    } else if (name == "td" || name == "th") {
      if (!closing) {
        in_cell = true;
        cell.clear();
      } else if (in_cell) {
        end_cell();
      }
    } else if (name == "table") {
      if (closing) {
        out += "\n\n";
        rows = 0;
      }
    }
  }
};

// Strips white space at line ends, drops leading blank lines and cuts a run of blank lines to one:
// "a\n\n\n\nb" becomes "a\n\nb\n". Empty input gives a single newline.
std::string finish(std::string_view out) {
  std::string joined;
  bool first = true;
  bool last_empty = false;
  while (true) {
    const size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim_unicode_space_end(line);
    if (!(line.empty() && (first || last_empty))) {
      if (!first) joined += '\n';
      joined += line;
      first = false;
      last_empty = line.empty();
    }
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  std::string result(base::trim_unicode_space(joined));
  result += '\n';
  return result;
}

}  // namespace detail_site_markdown

std::string site_markdown(std::string_view html) {
  namespace d = detail_site_markdown;
  std::string_view region = html;
  const size_t open = html.find("<main");
  const size_t close = html.rfind("</main>");
  // Without a usable main element the whole input is converted. The region keeps the opening main
  // tag, for which `tag` has no rule.
  if (open != std::string_view::npos && close != std::string_view::npos && open < close)
    region = html.substr(open, close - open);
  d::Walk w;
  size_t i = 0;
  while (i < region.size()) {
    const size_t lt = region.find('<', i);
    if (lt != i) {
      const std::string_view text = region.substr(i, lt == std::string_view::npos ? std::string_view::npos : lt - i);
      // `text` does not look at `skip` itself, so the contents of skipped elements are held back
      // here.
      if (w.skip == 0) w.text(text);
      if (lt == std::string_view::npos) break;
    }
    const size_t gt = region.find('>', lt);
    // A "<" that is never closed ends the walk, and what follows it is dropped.
    if (gt == std::string_view::npos) break;
    w.tag(region.substr(lt, gt - lt + 1));
    i = gt + 1;
  }
  return d::finish(w.out);
}

}  // namespace halvorix::ui
