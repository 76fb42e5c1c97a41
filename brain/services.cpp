/*
 * Reads the wall clock and looks up one recorded number in a decision record. The lookup is a
 * chain of steps that pass a null pointer along, so a missing or wrongly typed level ends as no
 * value instead of an error.
 */
#include "brain/services.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"

namespace halvorix::brain {

namespace detail_services {

const nlohmann::json* member(const nlohmann::json* v, std::string_view key) {
  // The returned pointer refers into the caller's JSON and lasts only as long as that value stays
  // unchanged.
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

// A JSON pointer's step into an array by index, or into an object by the
// index's decimal text.
const nlohmann::json* element(const nlohmann::json* v, size_t i) {
  if (!v) return nullptr;
  if (v->is_array()) return i < v->size() ? &(*v)[i] : nullptr;
  return member(v, std::to_string(i));
}

}  // namespace detail_services

uint64_t BrainClock::now() const { return core::now_unix_secs(); }

std::optional<double> bayes_recorded_guess(const nlohmann::json& record, size_t i, std::string_view t,
                                           std::string_view k) {
  using detail_services::element;
  using detail_services::member;
  const nlohmann::json* bayes = member(member(&record, "models"), "bayes");
  const nlohmann::json* found = member(element(member(bayes, "guesses"), i), k);
  // The fallback runs only when the per-offer entry is absent. An entry that is present but not a
  // number, such as null, blocks it and yields none.
  if (!found) found = member(member(bayes, k), t);
  if (!found || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

}  // namespace halvorix::brain
