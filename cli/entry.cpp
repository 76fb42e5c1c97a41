#include "cli/entry.hpp"

#include <cstdio>

namespace halvorix::cli {

int run_main(int, char**) {
  std::puts("halvorix");
  return 0;
}

}  // namespace halvorix::cli
