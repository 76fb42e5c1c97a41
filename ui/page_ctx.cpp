#include "ui/page_ctx.hpp"

#include <nlohmann/json.hpp>

#include "ui/widgets/html.hpp"

namespace halvorix::ui {

Result<nlohmann::json> PageCtx::call(std::string_view name, const nlohmann::json& args) const {
  if (!op) return fail("no operation can be run here");
  return op(name, args);
}

Result<nlohmann::json> PageCtx::call(std::string_view name) const { return call(name, nlohmann::json::object()); }

std::string op_error_text(const Error& error) { return error.to_string(); }

bool op_not_in_build(const Error& error) {
  return error.to_string().find("not available in this build") != std::string::npos;
}

std::string later_line(std::string_view text) { return "<p class=\"dim later\">" + html_escape(text) + "</p>"; }

uint8_t role_level(const std::vector<std::string>& scopes) {
  const auto has = [&](std::string_view s) {
    for (const auto& x : scopes)
      if (x == s) return true;
    return false;
  };
  if (has("admin")) return 3;
  if (has("manage")) return 2;
  if (has("operate") || has("agent")) return 1;
  return 0;
}

std::string_view role_word(uint8_t level) {
  switch (level) {
    case 3: return "Operator";
    case 2: return "Maintainer";
    case 1: return "Developer";
    default: return "Viewer";
  }
}

}  // namespace halvorix::ui
