/*
 * Hands tests the executable's path, fixed at compile time by a required macro.
 */
#include "daemon/tests/halvorix_bin.hpp"

#ifndef HALVORIX_BIN_PATH
#error "HALVORIX_BIN_PATH names the halvorix executable under test"
#endif

namespace halvorix::testing {
const char* halvorix_bin() { return HALVORIX_BIN_PATH; }
}  // namespace halvorix::testing
