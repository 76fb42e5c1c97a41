#pragma once
// A page context over canned answers: each operation answers the JSON given
// for its name (or fails with the text given), and every call is noted.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/page_ctx.hpp"

namespace halvorix::ui::page_fixture {

using nlohmann::json;

struct Canned {
  std::map<std::string, json> answers;
  std::map<std::string, std::string> failures;
  std::vector<std::pair<std::string, json>> calls;

  PageCtx ctx(std::vector<std::string> scopes = {"operate"}) {
    PageCtx out;
    out.op = [this](std::string_view op, const json& args) -> Result<json> {
      calls.emplace_back(std::string(op), args);
      if (auto f = failures.find(std::string(op)); f != failures.end()) return fail(f->second);
      if (auto a = answers.find(std::string(op)); a != answers.end()) return a->second;
      return fail("`{}` is not available in this build", op);
    };
    out.user_name = "ann";
    out.tenant_id = "acme";
    out.version_text = "9.9.9";
    out.scopes = std::move(scopes);
    out.now = 1'700'000'000;
    return out;
  }
  bool called(std::string_view op) const {
    for (const auto& [name, args] : calls)
      if (name == op) return true;
    return false;
  }
};

inline bool has(const std::string& html, std::string_view part) { return html.find(part) != std::string::npos; }

inline size_t count_of_text(const std::string& html, std::string_view part) {
  size_t n = 0;
  for (size_t at = html.find(part); at != std::string::npos; at = html.find(part, at + part.size())) ++n;
  return n;
}

// The cells (their inner HTML) of one column of the ledger table with that
// caption, one per body row, found by the column's place among the heads.
inline std::vector<std::string> column_cells(const std::string& html, std::string_view caption,
                                             std::string_view column) {
  std::vector<std::string> out;
  const size_t table = html.find("<caption class=\"sr\">" + std::string(caption) + "</caption>");
  if (table == std::string::npos) return out;
  const size_t head_end = html.find("</thead>", table);
  const size_t title = html.find(">" + std::string(column) + "</th>", table);
  if (head_end == std::string::npos || title == std::string::npos || title > head_end) return out;
  size_t place = 0;
  for (size_t at = html.find("<th ", table); at < title; at = html.find("<th ", at + 1)) ++place;
  const size_t body_end = html.find("</tbody>", head_end);
  // Walk the body's own rows and cells; tables inside a cell are skipped whole.
  int depth = 0;
  size_t cell = 0, start = 0;
  for (size_t at = head_end; at < body_end; ++at) {
    if (html[at] != '<') continue;
    const std::string_view rest = std::string_view(html).substr(at, 8);
    if (rest.starts_with("<table")) ++depth;
    else if (rest.starts_with("</table>")) --depth;
    else if (depth > 0) continue;
    else if (rest.starts_with("<tr")) cell = 0;
    else if (rest.starts_with("<td")) start = html.find('>', at) + 1;
    else if (rest.starts_with("</td>") && cell++ + 1 == place) out.push_back(html.substr(start, at - start));
  }
  return out;
}

}  // namespace halvorix::ui::page_fixture
