#pragma once
// The small texts and rows the models share: the per-offer lines of the
// Bayesian model's guess and estimate, the words a failure's log is cut
// into, and the rows of a score's reliability table. A run's time is
// written by duration_text (brain/decision.hpp).

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brain/decision.hpp"
#include "brain/score.hpp"

namespace halvorix::brain {

// What the Bayesian model believes of one offer, as its lines word it.
struct OfferBelief {
  double mean_secs = 0;
  double mean_cost = 0;  // millionths of a dollar
  double runs = 0;       // the effective number of runs, not always whole
  std::string machine;
};

// Per offer: "{backend} {start latency + mean seconds} ({runs} runs here,
// {machine})", the runs as the shortest decimal that reads back.
std::vector<std::string> guess_lines(std::span<const Offer> offers, std::span<const OfferBelief> beliefs);
// Per index: "{backend} {start latency + mean seconds} ${cost:.3}".
std::vector<std::string> estimate_lines(std::span<const Offer> offers, std::span<const OfferBelief> beliefs,
                                        std::span<const size_t> indices);

// The words of a log text, in order and as often as they occur: cut at
// every character that is neither "_" nor a letter or number, lower-cased,
// kept at 3 to 40 bytes when not all decimal digits and, from 8 bytes on,
// not all hexadecimal digits. Bytes that are no character cut like any
// other.
std::vector<std::string> log_tokens(std::string_view text);

// One {n, said, seen} object per bin: the mean chance stated and the mean
// outcome seen (null for an empty bin).
nlohmann::json reliability_rows(std::span<const Bin> bins);

}  // namespace halvorix::brain
