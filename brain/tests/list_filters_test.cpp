// The brain's list passes: class weights, fact days from a time, and the
// model builders kept beside the board.

#include <gtest/gtest.h>

#include "brain/list_filters.hpp"
#include "brain/registry.hpp"
#include "core/clock.hpp"

namespace halvorix::brain::list_filters_test {
namespace {

using Weights = std::vector<std::pair<std::string, double>>;

TEST(ListFilters, ClassWeightsGiveTheGuessTheMostAndTheRestTheShare) {
  const double share = (1 - 0.9) / 2;
  EXPECT_EQ(class_weights({"0", "1", "2"}, "1", share), (Weights{{"0", share}, {"1", 0.9}, {"2", share}}));
  EXPECT_EQ(class_weights({"0", "1", "2"}, "3", share), (Weights{{"0", share}, {"1", share}, {"2", share}}));
  EXPECT_EQ(class_weights({"a", "b", "a"}, "a", share), (Weights{{"a", 0.9}, {"b", share}, {"a", 0.9}}));
  // The same bytes and the same length: a name that only begins with the
  // guess is not it.
  EXPECT_EQ(class_weights({"ab", "a"}, "a", 0.1), (Weights{{"ab", 0.1}, {"a", 0.9}}));
}

TEST(ListFilters, DaysFromKeepTheDayAndWhatSortsAfterIt) {
  const std::optional<uint64_t> start = core::day_start_secs("2024-05-03");
  ASSERT_TRUE(start);
  const std::vector<std::string> names{"2024-05-02", "2024-05-03", "2024-05", "2024-05-03x", "2024-06-01"};
  for (uint64_t at : {*start, *start + 86399}) {
    EXPECT_EQ(days_from(names, at), (std::vector<std::string>{"2024-05-03", "2024-05-03x", "2024-06-01"})) << at;
  }
  EXPECT_EQ(days_from(names, *start + 86400), (std::vector<std::string>{"2024-06-01"}));
  EXPECT_EQ(days_from({"1970-01-01", "1969-12-31"}, 0), (std::vector<std::string>{"1970-01-01"}));
}

TEST(ListFilters, OnlySizingAndFailtextBuildersAreKept) {
  using Entry = std::pair<std::string_view, int>;
  const std::vector<Entry> all{{"baseline", 1}, {"bayes", 2}, {"clim", 3}, {"gbm", 4},
                               {"minute", 5},   {"failtext", 6}, {"pers", 7}, {"sizing", 8}};
  EXPECT_EQ(kept_model_builders(all), (std::vector<Entry>{{"failtext", 6}, {"sizing", 8}}));
  EXPECT_TRUE(kept_model_builders(std::vector<Entry>{{"Sizing", 1}, {"gbm", 2}, {"failtext ", 3}}).empty());
  // The host's side models are those two, in that order.
  const auto side = side_models();
  ASSERT_EQ(side.size(), 2u);
  EXPECT_EQ(side[0].name, "failtext");
  EXPECT_EQ(side[1].name, "sizing");
}

}  // namespace
}  // namespace halvorix::brain::list_filters_test
