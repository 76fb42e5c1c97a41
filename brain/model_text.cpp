/*
 * Words offers and beliefs as lines, cuts log text into tokens and turns score bins into JSON
 * rows. The functions share no state. Both line writers take their time from shown_secs, and
 * log_tokens tests each character with word_char, then passes each whole word through lower and
 * kept.
 */
#include "brain/model_text.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace halvorix::brain {

namespace detail_model_text {

// Rounds the sum, not its parts: 1.4 to start and 1.4 to run show as 3, not 2.
double shown_secs(const Offer& o, const OfferBelief& b) { return std::round(o.start_latency + b.mean_secs); }

bool word_char(UChar32 c) {
  if (c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Expects a lower-cased word and counts UTF-8 bytes, not characters. "12345" and "deadbeef" are
// dropped as a number and a likely hash, while "dead" is short enough to stay.
bool kept(const std::string& w) {
  if (w.size() < 3 || w.size() > 40) return false;
  if (std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (w.size() >= 8 && std::all_of(w.begin(), w.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      }))
    return false;
  return true;
}

std::string lower(const icu::UnicodeString& word) {
  icu::UnicodeString w(word);
  // The root locale keeps tokens the same on every machine; a Turkish locale would lower "I" to a
  // dotless i.
  w.toLower(icu::Locale::getRoot());
  std::string out;
  w.toUTF8String(out);
  return out;
}

// JSON has no form for NaN or infinity, so these become null.
nlohmann::json num(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

}  // namespace detail_model_text

std::vector<std::string> guess_lines(std::span<const Offer> offers, std::span<const OfferBelief> beliefs) {
  std::vector<std::string> out;
  const size_t n = std::min(offers.size(), beliefs.size());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i)
    out.push_back(fmt::format("{} {} ({} runs here, {})", offers[i].backend,
                              duration_text(detail_model_text::shown_secs(offers[i], beliefs[i])), beliefs[i].runs,
                              beliefs[i].machine));
  return out;
}

std::vector<std::string> estimate_lines(std::span<const Offer> offers, std::span<const OfferBelief> beliefs,
                                        std::span<const size_t> indices) {
  std::vector<std::string> out;
  out.reserve(indices.size());
  for (size_t i : indices) {
    // A position outside either span is skipped, so there may be fewer lines than indices.
    if (i >= offers.size() || i >= beliefs.size()) continue;
    out.push_back(fmt::format("{} {} ${:.3f}", offers[i].backend,
                              duration_text(detail_model_text::shown_secs(offers[i], beliefs[i])),
                              beliefs[i].mean_cost / 1'000'000));
  }
  return out;
}

std::vector<std::string> log_tokens(std::string_view text) {
  using namespace detail_model_text;
  std::vector<std::string> words;
  icu::UnicodeString word;
  const auto end_word = [&] {
    if (word.isEmpty()) return;
    std::string w = lower(word);
    word.remove();
    if (kept(w)) words.push_back(std::move(w));
  };
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // ICU offsets are 32-bit, so text past INT32_MAX bytes is not read.
  const int32_t n = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    // Moves i past the character and sets c negative for ill-formed bytes, which then end the
    // word.
    U8_NEXT(s, i, n, c);
    if (c >= 0 && word_char(c)) word.append(c);
    else end_word();
  }
  // Text that ends inside a word has no cutting character after it, so the last word is added
  // here.
  end_word();
  return words;
}

nlohmann::json reliability_rows(std::span<const Bin> bins) {
  nlohmann::json rows = nlohmann::json::array();
  for (const Bin& b : bins) {
    const double n = static_cast<double>(b.n);
    nlohmann::json row = nlohmann::json::object();
    row["n"] = b.n;
    // The bin holds sums: p = 3.2 over n = 4 gives 0.8. An empty bin gives 0/0, a NaN that num
    // turns into null.
    row["said"] = detail_model_text::num(b.p / n);
    row["seen"] = detail_model_text::num(b.y / n);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace halvorix::brain
