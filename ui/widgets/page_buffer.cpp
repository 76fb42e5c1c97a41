/*
 * Writes text and numbers onto the end of a caller's string, filters JSON lists by project, and
 * reads single values from cookies and records. The writers append and never clear, so a page is
 * built by calling them in display order on one buffer. None of the functions keeps state between
 * calls.
 */
#include "ui/widgets/page_buffer.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "daemon/web/request_helpers.hpp"
#include "ui/widgets/json_view.hpp"

namespace halvorix::ui {

void push_escaped(std::string& out, std::string_view text) {
  // Start of the run not yet copied. For "a<b" the loop stops at i = 1, appends "a" and "&lt;",
  // sets this to 2, and the append after the loop adds "b".
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* entity = nullptr;
    switch (text[i]) {
      case '"': entity = "&quot;"; break;
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      default: continue;
    }
    out.append(text.substr(plain, i - plain));
    out += entity;
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

void push_escaped_text(std::string& out, std::string text) { push_escaped(out, text); }

void push_decimal(std::string& out, uint64_t value) { fmt::format_to(std::back_inserter(out), "{}", value); }

void retain_in_scope(nlohmann::json& list, const ProjectScope& scope) {
  // The array test must come first, because get_ref throws on a value of another type.
  if (!list.is_array() || scope.is_all()) return;
  auto& elements = list.get_ref<nlohmann::json::array_t&>();
  std::erase_if(elements, [&](const nlohmann::json& element) {
    const Json* repo = member(element, "repo");
    if (!repo || !repo->is_string()) return false;
    // With no project found, an element that names a repo goes whatever `scope.repos` holds, while
    // elements without a text `repo` were already kept above.
    if (scope.is_not_found()) return true;
    const std::string& name = repo->get_ref<const std::string&>();
    return std::find(scope.repos.begin(), scope.repos.end(), name) == scope.repos.end();
  });
}

std::optional<Theme> theme_of_cookie_piece(std::string_view text) {
  const std::string_view cookie = base::trim_unicode_space(text);
  constexpr std::string_view lead = "hvx_theme=";
  if (!cookie.starts_with(lead)) return std::nullopt;
  const auto word = daemon::theme_word(cookie.substr(lead.size()));
  if (!word) return std::nullopt;
  // A recognised word other than "light" or "dark" falls through to the system theme.
  return *word == "light" ? Theme::light : *word == "dark" ? Theme::dark : Theme::system;
}

void percent_encode_into(std::string_view bytes, std::string& out) { out += daemon::url_encode(bytes); }

uint64_t json_u64_field(const nlohmann::json& object, std::string_view key) {
  return count_of(object, key).value_or(0);
}

}  // namespace halvorix::ui
