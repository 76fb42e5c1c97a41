#include "brain/bayes_state.hpp"

#include "brain/record_form.hpp"

namespace halvorix::brain {

nlohmann::json write_bayes_state(const Bayes& b) { return form::to_value(b); }
Result<Bayes> read_bayes_state(nlohmann::json v) { return form::read_value<Bayes>(std::move(v)); }

Result<Runs> read_runs(nlohmann::json v) { return form::read_value<Runs>(std::move(v)); }
Result<Part> read_part(nlohmann::json v) { return form::read_value<Part>(std::move(v)); }
Result<JobState> read_job_state(nlohmann::json v) { return form::read_value<JobState>(std::move(v)); }
Result<Shape> read_shape(nlohmann::json v) { return form::read_value<Shape>(std::move(v)); }
Result<Pooled> read_pooled(nlohmann::json v) { return form::read_value<Pooled>(std::move(v)); }
Result<Mix> read_mix(nlohmann::json v) { return form::read_value<Mix>(std::move(v)); }
Result<Greens> read_greens(nlohmann::json v) { return form::read_value<Greens>(std::move(v)); }
Result<BayesDecided> read_decided(nlohmann::json v) { return form::read_value<BayesDecided>(std::move(v)); }
Result<Seen> read_seen(nlohmann::json v) { return form::read_value<Seen>(std::move(v)); }
Result<Value> read_value_record(nlohmann::json v) { return form::read_value<Value>(std::move(v)); }
Result<Kit> read_kit(nlohmann::json v) { return form::read_value<Kit>(std::move(v)); }
Result<Spreads> read_spreads(nlohmann::json v) { return form::read_value<Spreads>(std::move(v)); }
Result<Stats> read_stats(nlohmann::json v) { return form::read_value<Stats>(std::move(v)); }
Result<Normal> read_normal(nlohmann::json v) { return form::read_value<Normal>(std::move(v)); }
Result<Beta> read_beta(nlohmann::json v) { return form::read_value<Beta>(std::move(v)); }
nlohmann::json spreads_to_value(const Spreads& s) { return form::to_value(s); }

}  // namespace halvorix::brain
