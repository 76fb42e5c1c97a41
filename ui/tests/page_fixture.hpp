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

}  // namespace halvorix::ui::page_fixture
