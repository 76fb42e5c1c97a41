/*
 * Filters and weighs lists of names taken by value, moving each string it uses into the result.
 */
#include "brain/list_filters.hpp"

#include "core/clock.hpp"

namespace halvorix::brain {

std::vector<std::pair<std::string, double>> class_weights(std::vector<std::string> names, std::string_view guessed,
                                                          double share) {
  std::vector<std::pair<std::string, double>> out;
  out.reserve(names.size());
  for (std::string& name : names) {
    // The weights are not normalised: three names with share 0.05, one guessed, happen to sum to
    // 1.
    const double weight = name == guessed ? 0.9 : share;
    out.emplace_back(std::move(name), weight);
  }
  return out;
}

std::vector<std::string> days_from(std::vector<std::string> names, uint64_t secs) {
  const std::string day = core::format_day(secs);
  std::vector<std::string> kept;
  for (std::string& name : names)
    if (std::string_view(name) >= std::string_view(day)) kept.push_back(std::move(name));
  return kept;
}

}  // namespace halvorix::brain
