#include "exec/list_builders.hpp"

#include <gtest/gtest.h>

namespace halvorix::exec {
namespace {

TEST(ListBuilders, KeepTheLinesOfTheirMarkInOrder) {
  EXPECT_TRUE(missing_outputs({}).empty());
  EXPECT_EQ(missing_outputs({"halvorix-missing-output  dist \r", "noise", "halvorix-missing-output b c",
                             "halvorix-missing-outputx"}),
            (std::vector<std::string>{"dist", "b c"}));
  EXPECT_TRUE(reached_names({}).empty());
  const std::vector<std::string> lines{"uid 1001", "reaches /srv/home", "reaches", "reaches /tmp/x y"};
  EXPECT_EQ(reached_names(lines), (std::vector<std::string_view>{"/srv/home", "/tmp/x y"}));
}

}  // namespace
}  // namespace halvorix::exec
