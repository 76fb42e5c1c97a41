#pragma once
// The order of a place question's offers by a model's guesses: the expected
// cost per verdict (the guessed cost plus the waiting and running seconds at
// a fixed 10 dollars an hour, over the chance the run judges, floored at
// 0.05), then the seconds to the end, then the backend name, then the size.
// Floats compare in the IEEE 754 total order.

#include <cstddef>
#include <span>
#include <vector>

#include "brain/decision.hpp"

namespace halvorix::brain {

// Micro-dollars a second of waiting or running is worth: 10 dollars an hour.
inline constexpr double kValueOfTimePerSec = 2777.777777777778;
inline constexpr double kJudgeChanceFloor = 0.05;

// (cost + (start_latency + secs) * 2777.78) / max(p_judges, 0.05); a
// p_judges that is not a number counts as 0.05.
double cost_per_verdict(const Offer& offer, const Guess& guess);
// -1, 0, 1 by the IEEE 754 total order.
int total_compare(double a, double b);
// Whether candidate a ranks before candidate b.
bool place_offer_order(std::span<const Offer> offers, std::span<const Guess> guesses, size_t a, size_t b);
// A stable sort of the candidate positions, best first (insertion up to 20,
// a merging sort beyond).
void sort_candidates(std::vector<size_t>& candidates, std::span<const Offer> offers, std::span<const Guess> guesses);
// Every offer's position, best first.
std::vector<size_t> offer_ranking(std::span<const Offer> offers, std::span<const Guess> guesses);

}  // namespace halvorix::brain
