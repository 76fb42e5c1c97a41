/*
 * Renders short lists as JSON literals, table cells, options and links. Some functions return a
 * vector of pieces for the caller to join, and others append straight to the page string. The
 * texts in spans and code cells are escaped here, whereas roles, labels, origins and paths go in
 * as given and must already be fit for HTML. The broken target lines combine two inputs, the
 * targets and the failures that belong to them.
 */
#include "ui/widgets/small_lists.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/text_helpers.hpp"
#include "ui/cost/cost_page.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {

std::string json_string_literal(std::string_view text) {
  // Invalid UTF-8 is replaced rather than refused: the hooks file stays readable.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> json_string_list(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(json_string_literal(t));
  return out;
}

void role_options(std::string& out, std::span<const std::string_view> roles, std::string_view current) {
  // If `current` is not among the roles, no option is marked and the browser falls back to its own
  // default choice.
  for (auto role : roles) out += fmt::format("<option{}>{}</option>", role == current ? " selected" : "", role);
}

std::vector<std::string> why_spans(std::span<const std::string> texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) out.push_back("<span class=why>" + html_escape(t) + "</span>");
  return out;
}

std::vector<std::string> code_cells(std::span<const std::string> texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) out.push_back("<code>" + html_escape(t) + "</code>");
  return out;
}

std::vector<std::string> owner_handles(std::span<const std::string> names) {
  std::vector<std::string> out;
  // An "@" anywhere in the name stops the prefix, so "@ann" and "a@b" stay as they are while "ann"
  // becomes "@ann".
  for (const auto& n : names) out.push_back(n.find('@') != std::string::npos ? n : "@" + n);
  return out;
}

std::vector<std::string> broken_target_lines(std::span<const BrokenTarget> targets,
                                             std::span<const TargetFailure> failures) {
  std::vector<std::string> out;
  for (const auto& target : targets) {
    std::vector<std::string> nameless, tests;
    for (const auto& f : failures) {
      // Both the repo and the target branch must match, since two repos can have a branch of the
      // same name.
      if (f.repo != target.repo || f.to != target.to) continue;
      if (f.test) tests.push_back("<code>" + html_escape(*f.test) + "</code>");
      else nameless.push_back(f.check);
    }
    const std::string to = html_escape(target.to);
    // The log wording is used when the failures without a test name make up the target's whole
    // count. With 2 failures and 2 nameless checks the line lists the checks. With 1 nameless and
    // 1 named it reads "fails 2 tests now" and lists the named one.
    if (nameless.size() == target.failures) {
      out.push_back(fmt::format("<b>{}</b> is red on {} (its log names no test)", to, core::joined(code_cells(nameless), ", ")));
      continue;
    }
    const std::string count = fmt::format("{} test{}", target.failures, target.failures == 1 ? "" : "s");
    // Up to three test names are spelled out. From four on the line stops at the count, which
    // keeps it short.
    out.push_back(fmt::format("<b>{}</b> fails {} now{}", to, count,
                              tests.size() < 4 ? ": " + core::joined(tests, ", ") : std::string()));
  }
  return out;
}

void cost_tab_cars(std::string& out, std::span<const std::pair<std::string_view, std::string_view>> tabs,
                   std::string_view current, uint64_t days, std::string_view extra) {
  // The tab whose key equals `current` gets both the "front" class and aria-current, so sight and
  // screen readers agree. The day range is passed into each link, so switching tabs keeps it.
  for (const auto& [key, label] : tabs)
    out += fmt::format("<a class=\"car{}\" href=\"{}\"{}>{}</a>", key == current ? " front" : "",
                       days_tab_url("/cost", days, key, extra), key == current ? " aria-current=page" : "", label);
}

void site_nav_links(std::string& out, std::span<const SiteNavItem> items, std::string_view origin,
                    std::string_view current_path) {
  // The paths must be equal as whole texts, so a page below an item's path does not mark that
  // item.
  for (const auto& item : items)
    out += fmt::format("<a href=\"{}{}\"{}>{}</a>", origin, item.path, item.path == current_path ? " aria-current=page" : "",
                       item.label);
}

void site_menu_links(std::string& out, std::span<const SiteNavItem> items, std::string_view origin) {
  for (const auto& item : items) out += fmt::format("<a href=\"{}{}\">{}</a>", origin, item.path, item.label);
}

}  // namespace halvorix::ui
