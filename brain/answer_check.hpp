#pragma once
// The host's check of an answer against its question: an answer is used or
// scored only when it passes; a failed one counts as a failed answer.

#include <optional>
#include <span>
#include <string>

#include "brain/decision.hpp"

namespace halvorix::brain {

// Nothing when the answer passes, else the message that refuses it. A place
// answer's drawn list, when present, passes the same rules ("its draw: ...").
std::optional<std::string> check_answer(DecisionType type, const DecisionQuestion& question, const Answer& answer);
// The place rules over one list of guesses.
std::optional<std::string> check_place_guesses(std::span<const Offer> offers, std::span<const Guess> guesses);

}  // namespace halvorix::brain
