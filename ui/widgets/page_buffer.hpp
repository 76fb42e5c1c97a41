#pragma once
// The page buffer's writers and the small functions many pages share: text
// appended escaped or as a number, the rule that keeps a project page's
// answers to the project's repos, the theme cookie piece, percent-encoding
// and the reading of an unsigned number.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::ui {

// The project a page shows: every project (all), one project with its repos,
// or one that was asked for and not found (its name and why).
struct ProjectScope {
  enum class Kind : uint8_t { all, one, not_found };
  Kind kind = Kind::all;
  std::string name;
  std::vector<std::string> repos;
  std::string message;

  bool is_all() const { return kind == Kind::all; }
  bool is_one() const { return kind == Kind::one; }
  bool is_not_found() const { return kind == Kind::not_found; }
};

enum class Theme : uint8_t { system = 0, light = 1, dark = 2 };

// Appends the text with `"`, `&`, `<` and `>` escaped; the apostrophe is
// copied (html_escape escapes it too).
void push_escaped(std::string& out, std::string_view text);
void push_escaped_text(std::string& out, std::string text);
void push_decimal(std::string& out, uint64_t value);

// Removes, in place, the elements of a JSON array that lie outside the
// scope: judged by a text `repo` only; the others stay, in order.
void retain_in_scope(nlohmann::json& list, const ProjectScope& scope);

// "hvx_theme=system|light|dark" exactly, after trimming white space.
std::optional<Theme> theme_of_cookie_piece(std::string_view piece);

// Letters, digits and "-._~" as they are, every other byte as %XX.
void percent_encode_into(std::string_view bytes, std::string& out);

// The member when it is an unsigned integer, else 0.
uint64_t json_u64_field(const nlohmann::json& object, std::string_view key);

}  // namespace halvorix::ui
