#include "ui/site/md_html.hpp"

#include <charconv>
#include <cstdint>

#include <fmt/core.h>

#include "ui/site/site_origin.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {

namespace detail_md_html {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view rtrim(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view ltrim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view trim(std::string_view s) { return ltrim(rtrim(s)); }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The length of "12. " at the start of `s` (digits, ".", " "), or 0.
size_t ordered_marker(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == 0 || s.substr(i, 2) != ". ") return 0;
  return i + 2;
}

bool list_marker(std::string_view s) { return s.starts_with("- ") || s.starts_with("* ") || ordered_marker(s) > 0; }

// Counts characters, not bytes: a UTF-8 continuation byte starts none.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}
// The byte length of the first `n` characters.
size_t bytes_of_chars(std::string_view s, size_t n) {
  size_t i = 0, seen = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) break;
      ++seen;
    }
  }
  return i;
}

std::string rewrite_target(std::string_view target, std::string_view site_origin) {
  const std::string_view canonical = canonical_origin();
  if (!target.starts_with(canonical)) return std::string(target);
  std::string_view rest = target.substr(canonical.size());
  if (rest.empty() || rest == "/") return fmt::format("{}/", site_origin);
  if (rest.ends_with(".md")) {
    rest.remove_suffix(3);
    if (rest == "/index") return fmt::format("{}/", site_origin);
    return fmt::format("{}{}", site_origin, rest);
  }
  return std::string(target);
}

std::string links(std::string_view text, std::string_view site_origin) {
  std::string out;
  while (true) {
    const size_t open = text.find('[');
    const size_t mid = open == std::string_view::npos ? open : text.find("](", open + 1);
    const size_t close = mid == std::string_view::npos ? mid : text.find(')', mid + 2);
    if (close == std::string_view::npos) {
      out += html_escape(text);
      return out;
    }
    out += html_escape(text.substr(0, open));
    const std::string_view label = text.substr(open + 1, mid - open - 1);
    const std::string_view target = text.substr(mid + 2, close - mid - 2);
    out += fmt::format("<a href=\"{}\">{}</a>", html_escape(rewrite_target(target, site_origin)), html_escape(label));
    text.remove_prefix(close + 1);
  }
}

std::string bold(std::string_view text) {
  std::string out;
  bool open = false;
  while (true) {
    const size_t at = text.find("**");
    if (at == std::string_view::npos) break;
    out += text.substr(0, at);
    out += open ? "</b>" : "<b>";
    open = !open;
    text.remove_prefix(at + 2);
  }
  out += text;
  if (open) out += "</b>";
  return out;
}

std::string chips(std::string_view text) {
  static constexpr std::string_view kWords[] = {"live", "preview", "planned"};
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '(') {
      out += text[i++];
      continue;
    }
    bool done = false;
    for (std::string_view word : kWords) {
      const std::string_view after = text.substr(i + 1);
      if (!after.starts_with(word)) continue;
      const std::string_view tail = after.substr(word.size());
      if (tail.starts_with(')')) {
        out += fmt::format("<span class=\"chip chip-{0}\">{0}</span>", word);
        i += 1 + word.size() + 1;
        done = true;
      } else if (tail.starts_with(", ")) {
        const size_t close = tail.find(')');
        if (close == std::string_view::npos) break;
        const std::string_view note = tail.substr(2, close - 2);
        out += fmt::format("<span class=\"chip chip-{0}\">{0}</span>", word);
        if (!note.empty()) out += fmt::format(" <span class=chip-note>{}</span>", note);
        i += 1 + word.size() + close + 1;
        done = true;
      }
      break;
    }
    if (!done) out += text[i++];
  }
  return out;
}

struct MdWork {
  std::string_view site_origin;
  std::vector<std::string> pending;  // the paragraph's lines
  std::string answer;
  bool section_open = false;
  std::string body;
};

void md_flush_paragraph(MdWork& w) {
  if (w.pending.empty()) return;
  std::string joined;
  for (const auto& line : w.pending) {
    if (!joined.empty()) joined += ' ';
    joined += line;
  }
  w.body += fmt::format("<p>{}</p>", md_inline(joined, w.site_origin));
  w.pending.clear();
}

void add_answer(MdWork& w, std::string_view line) {
  std::string_view text = line.substr(1);
  if (text.starts_with(' ')) text.remove_prefix(1);
  text = trim(text);
  if (!w.answer.empty()) w.answer += ' ';
  w.answer += text;
}

std::string description_of(std::string_view answer) {
  std::string plain = md_plain_text(answer);
  if (char_count(plain) <= 200) return plain;
  std::string cut = plain.substr(0, bytes_of_chars(plain, 200));
  if (const size_t space = cut.rfind(' '); space != std::string::npos) cut.resize(space);
  while (!cut.empty() && (cut.back() == ',' || cut.back() == '.' || cut.back() == ':' || cut.back() == ';'))
    cut.pop_back();
  return cut + "\u2026";
}

}  // namespace detail_md_html

std::string md_plain_text(std::string_view text) {
  std::string out;
  size_t i = 0;
  auto keep = [&](char c) {
    if (c != '*' && c != '`' && c != '[') out += c;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c != '[') {
      keep(c);
      ++i;
      continue;
    }
    const size_t mid = text.find("](", i + 1);
    if (mid == std::string_view::npos) {
      ++i;
      continue;
    }
    for (size_t j = i + 1; j < mid; ++j) keep(text[j]);
    const size_t close = text.find(')', mid + 2);
    if (close == std::string_view::npos) break;
    i = close + 1;
  }
  return out;
}

std::vector<std::string> md_table_cells(std::string_view line) {
  using namespace detail_md_html;
  line = trim(line);
  while (line.starts_with('|')) line.remove_prefix(1);
  while (line.ends_with('|')) line.remove_suffix(1);
  std::vector<std::string> cells;
  std::string cell;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (c == '|') {
      cells.emplace_back(trim(cell));
      cell.clear();
    } else {
      cell += c;
    }
  }
  cells.emplace_back(trim(cell));
  return cells;
}

std::string md_slug(std::string_view heading) {
  std::string out;
  for (char c : md_plain_text(heading)) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string md_inline(std::string_view text, std::string_view site_origin) {
  using namespace detail_md_html;
  size_t ticks = 0;
  for (char c : text) ticks += c == '`';
  if (ticks % 2 == 1) return html_escape(text);
  std::string out;
  bool code = false;
  while (true) {
    const size_t tick = text.find('`');
    const std::string_view piece = text.substr(0, tick);
    if (code)
      out += fmt::format("<code>{}</code>", html_escape(piece));
    else
      out += chips(bold(links(piece, site_origin)));
    if (tick == std::string_view::npos) break;
    text.remove_prefix(tick + 1);
    code = !code;
  }
  return out;
}

MdPage md_to_html(std::string_view markdown, std::string_view site_origin) {
  using namespace detail_md_html;
  MdWork w;
  w.site_origin = site_origin;
  MdPage page;
  const std::vector<std::string_view> lines = split_lines(markdown);
  size_t i = 0;
  while (i < lines.size()) {
    const std::string_view raw = lines[i];
    const std::string_view line = rtrim(raw);
    const std::string_view bare = ltrim(line);
    if (bare.starts_with("<!--")) {
      ++i;
    } else if (line.empty()) {
      md_flush_paragraph(w);
      ++i;
    } else if (line.starts_with("# ")) {
      md_flush_paragraph(w);
      page.title = md_plain_text(line.substr(2));
      ++i;
    } else if (line.starts_with('>')) {
      md_flush_paragraph(w);
      while (i < lines.size() && rtrim(lines[i]).starts_with('>')) add_answer(w, rtrim(lines[i++]));
    } else if (line.starts_with("## ")) {
      md_flush_paragraph(w);
      if (w.section_open) w.body += "</div></section>";
      w.body += "<section class=prose-sec><div class=prose>";
      w.section_open = true;
      const std::string_view heading = line.substr(3);
      w.body += fmt::format("<h2 id=\"{}\">{}</h2>", md_slug(heading), md_inline(heading, site_origin));
      ++i;
    } else if (line.starts_with("### ")) {
      md_flush_paragraph(w);
      const std::string_view heading = line.substr(4);
      w.body += fmt::format("<h3 id=\"{}\">{}</h3>", md_slug(heading), md_inline(heading, site_origin));
      ++i;
    } else if (bare.starts_with("```")) {
      md_flush_paragraph(w);
      std::string_view info = bare;
      while (info.starts_with('`')) info.remove_prefix(1);
      info = trim(info);
      std::string block;
      ++i;
      while (i < lines.size() && !ltrim(rtrim(lines[i])).starts_with("```")) {
        block += lines[i++];
        block += '\n';
      }
      if (i < lines.size()) ++i;  // the closing fence
      const std::string tab = info.empty() ? std::string() : fmt::format("<div class=file-tab>{}</div>", html_escape(info));
      w.body += fmt::format("<div class=file>{}<pre><code>{}</code></pre></div>", tab, html_escape(block));
    } else if (bare.starts_with('|')) {
      md_flush_paragraph(w);
      std::vector<std::vector<std::string>> rows;
      while (i < lines.size() && ltrim(rtrim(lines[i])).starts_with('|')) rows.push_back(md_table_cells(lines[i++]));
      if (rows.size() > 1) {
        bool alignment = true;
        for (const auto& cell : rows[1])
          if (cell.find_first_not_of("-: ") != std::string::npos) alignment = false;
        if (alignment) rows.erase(rows.begin() + 1);
      }
      w.body += "<div class=dt-wrap><table class=dt><thead><tr>";
      for (const auto& cell : rows[0]) w.body += fmt::format("<th scope=col>{}</th>", md_inline(cell, site_origin));
      w.body += "</tr></thead><tbody>";
      for (size_t r = 1; r < rows.size(); ++r) {
        w.body += "<tr>";
        for (const auto& cell : rows[r]) w.body += fmt::format("<td>{}</td>", md_inline(cell, site_origin));
        w.body += "</tr>";
      }
      w.body += "</tbody></table></div>";
    } else if (list_marker(line)) {
      md_flush_paragraph(w);
      const size_t digits = ordered_marker(line);
      const bool ordered = digits > 0;
      std::vector<std::string> items;
      while (i < lines.size()) {
        const std::string_view l = rtrim(lines[i]);
        if (list_marker(l)) {
          items.emplace_back(l.substr(l.find(' ') + 1));
        } else if (lines[i].starts_with("  ") && !l.empty()) {
          items.back() += ' ';
          items.back() += trim(l);
        } else {
          break;
        }
        ++i;
      }
      uint32_t start = 0;
      if (ordered) {
        auto [ptr, ec] = std::from_chars(line.data(), line.data() + digits - 2, start);
        if (ec != std::errc()) start = 0;
      }
      if (ordered && start >= 2)
        w.body += fmt::format("<ol start={}>", start);
      else
        w.body += ordered ? "<ol>" : "<ul>";
      for (const auto& item : items) w.body += fmt::format("<li>{}</li>", md_inline(item, site_origin));
      w.body += ordered ? "</ol>" : "</ul>";
    } else {
      w.pending.emplace_back(trim(line));
      ++i;
    }
  }
  md_flush_paragraph(w);
  if (w.section_open) w.body += "</div></section>";
  const std::string answer =
      w.answer.empty() ? std::string() : fmt::format("<p class=answer>{}</p>", md_inline(w.answer, site_origin));
  const std::string head =
      fmt::format("<section class=phead><div class=wrap><h1>{}</h1>{}</div></section>", html_escape(page.title), answer);
  if (w.body.starts_with("<section"))
    page.main = fmt::format("<main id=main>{}{}</main>", head, w.body);
  else
    page.main = fmt::format("<main id=main>{}<section class=prose-sec><div class=prose>{}</div></section></main>", head,
                            w.body);
  page.description = description_of(w.answer);
  return page;
}

}  // namespace halvorix::ui
