/*
 * Pins the exact docker command built for a check's script: the script travels in a quoted
 * heredoc, so the outer shell expands nothing in it, and its delimiter depends on the script
 * alone.
 */
#include "exec/container_script.hpp"

#include <gtest/gtest.h>

namespace halvorix::exec {
namespace {

TEST(ContainerScript, RunsTheScriptInTheImage) {
  const std::string d = container_delimiter("make test");
  EXPECT_EQ(d, container_delimiter("make test"));
  EXPECT_EQ(d.size(), 16u + 12u);
  EXPECT_EQ(container_script("rust:1.80", "make test", {{"PATH", "/bin"}, {"HOME", "/h"}}),
            "docker run --rm -i --network host -v \"$PWD\":\"$PWD\" -w \"$PWD\"  'rust:1.80' bash -c 'exec 3<&0 "
            "</dev/null; exec bash -eo pipefail /dev/fd/3' <<'" +
                d + "'\nexec 3<&-\nmake test\n" + d + "\n");
  // Only variable names reach the command line, in sorted order, and a name the shell could not
  // accept is left out.
  const std::string with_env = container_script("img", "true", {{"B", "1"}, {"A", "2"}, {"bad name;rm", "x"}});
  EXPECT_NE(with_env.find("-w \"$PWD\" -e A -e B 'img' bash"), std::string::npos) << with_env;
}

}  // namespace
}  // namespace halvorix::exec
