#pragma once
// Text and list helpers of every page: the error line, percent-encoding, the
// trims by Unicode white space, searches in texts, the project chip, copies
// and sorts of lists, and the display form of a machine reason.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::ui {

// "<p class=err>{}</p>" with the message escaped.
std::string err_paragraph(std::string_view message);
// The outcome of a posted form, as a live page shows it: inside an element
// the live script leaves alone (`data-live-keep`), since the page the script
// fetches from the page's address is drawn without the post and so without
// the line; it stays until the reader leaves the page. Empty stays empty.
std::string posted_outcome(std::string_view html);

std::string_view ui_trim_text(std::string_view text);
std::string_view trim_text_start(std::string_view text);
std::string_view trim_text_end(std::string_view text);
// Without the leading and trailing repetitions of one character (UTF-8).
std::string_view trim_char(std::string_view text, std::string_view ch);
bool text_has_pattern(std::string_view text, std::string_view pattern);
// Every trailing repetition of the pattern removed ("a.html.html" with
// ".html" gives "a"); an empty pattern changes nothing.
std::string_view strip_trailing_repeats(std::string_view text, std::string_view pattern);

// The non-overlapping matches of a pattern, left to right; an empty pattern
// matches at every character boundary, the end included.
struct SubstrSearch {
  std::string_view haystack;
  std::string_view pattern;
  size_t at = 0;
  bool done = false;
};
std::optional<std::pair<size_t, size_t>> substr_search_next(SubstrSearch& search);
// The same for one character (its UTF-8 form).
std::optional<std::pair<size_t, size_t>> char_search_next(SubstrSearch& search);

// " <span class="pchip" title="Project">{title}</span>" for a non-empty
// `project_title`, else the empty text.
std::string project_chip(const nlohmann::json& object);

nlohmann::json clone_json_array(const nlohmann::json& array);
// Stable, ascending by bytes (a prefix first).
void sort_strs_insertion(std::vector<std::string_view>& list);

// A machine reason as shown: a leading "placement: " and then "not started: "
// dropped, the first letter made upper case.
std::string reason_sentence(std::string_view reason);
// The first character's Unicode upper-case form before the rest.
std::string capitalise_first(std::string_view text);
// The first `n` bytes, or the whole text when it is shorter or the cut would
// fall inside a character.
std::string_view byte_prefix(std::string_view text, size_t n);
// Every letter in its Unicode lower-case form (simple case mapping).
std::string lower_case(std::string_view text);

// An escaped text with each part between backticks written as code (the
// backticks dropped; an unpaired one makes the rest code).
std::string code_spans(std::string_view escaped);

}  // namespace halvorix::ui
