#pragma once
// The glossary page, "/glossary": the words older parts of the product, its
// API names and old logs still use, each beside the word used now and what
// it means. It runs no operation.
//
// Owns the table of terms. Calls the widgets and the page shell. Called by
// the page router.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/page_ctx.hpp"

namespace halvorix::ui {

struct GlossaryTerm {
  std::string_view older;
  std::string_view standard;
  std::string_view meaning;
};

std::span<const GlossaryTerm> glossary_terms();
std::string glossary_page(const PageCtx& ctx);
// The meaning as HTML: escaped, each part quoted in backticks as code.
std::string glossary_meaning_html(std::string_view text);
std::vector<std::vector<std::string>> glossary_rows(std::span<const GlossaryTerm> terms);

}  // namespace halvorix::ui
