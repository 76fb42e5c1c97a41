#pragma once
// The models' cards as the status shows them, with how well the tenant's
// facts feed each card's inputs: the board's Coverage counts, per fact kind
// and day, the facts folded, and per "kind.field" those that carried the
// field, over the seven latest days each key was counted on.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "brain/decision.hpp"
#include "brain/head.hpp"
#include "core/fact.hpp"

namespace halvorix::brain {

// Counts one fact against the card rows (of every answering model, in
// order); a kind no row names changes nothing.
void gather_coverage(Coverage& c, const core::Fact& f, std::span<const CardRow> rows);
// The same with the fields the rows of the fact's kind name, in any order
// and repeated as they come (the list is sorted in place).
void gather_coverage_fields(Coverage& c, const core::Fact& f, std::vector<std::string_view>& fields);
// Whether the fact carries a field: "repo" and "change" are its own;
// another a top-level member of its data that is not null (a text or list
// only when not empty).
bool fact_carries(const core::Fact& f, std::string_view field);
// (facts, carried) of one row over the seven days ending with the latest
// day the kind was counted on.
std::pair<uint64_t, uint64_t> coverage_counts(const Coverage& c, std::string_view kind, std::string_view field);
// {question, intended, tuned_on, limits, data: [{kind, field, why, facts,
// carried, coverage}]}.
nlohmann::json card_to_json(const ModelCard& card, const Coverage& c);

}  // namespace halvorix::brain
