#pragma once
// A test's earlier runs, as a test history counts them, and the words a
// reader is given for them ("failed 2 of 9 before").

#include <cstdint>
#include <string>

namespace halvorix::core {

struct Prior {
  uint32_t runs = 0;   // earlier runs that reported the test
  uint32_t fails = 0;  // how many of them failed it
  friend bool operator==(const Prior&, const Prior&) = default;
};

// "no earlier runs"; "failed {fails} of {runs} before"; or, when it never
// failed, "passed {runs}/{runs} before; first failure here".
std::string describe_prior_runs(const Prior& prior);

}  // namespace halvorix::core
