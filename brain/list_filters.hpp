#pragma once
// Three list passes the models and the rebuild from facts share: the weights
// of a guessed class among the classes, the fact days from a time on, and the
// model builders kept beside the board.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorix::brain {

// Each name with 0.9 when it is the guessed class, else `share`, in order.
std::vector<std::pair<std::string, double>> class_weights(std::vector<std::string> names, std::string_view guessed,
                                                          double share);

// The names that sort at or after the UTC day of `secs` ("YYYY-MM-DD"), in
// order: the day itself and longer names that begin with it are kept.
std::vector<std::string> days_from(std::vector<std::string> names, uint64_t secs);

// The entries named exactly "sizing" or "failtext", in order.
template <class Builder>
std::vector<std::pair<std::string_view, Builder>> kept_model_builders(
    std::vector<std::pair<std::string_view, Builder>> entries) {
  std::vector<std::pair<std::string_view, Builder>> kept;
  for (auto& entry : entries)
    if (entry.first == "sizing" || entry.first == "failtext") kept.push_back(std::move(entry));
  return kept;
}

}  // namespace halvorix::brain
