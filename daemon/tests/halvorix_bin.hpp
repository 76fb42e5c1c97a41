#pragma once

namespace halvorix::testing {
// The path of the built `halvorix` executable under test. It is compiled into
// one file alone, so the other test files do not depend on the build folder's
// path and their compiled objects are shared between checkouts.
const char* halvorix_bin();
}  // namespace halvorix::testing

// A program that names the executable itself (the benchmarks) defines it first.
#ifndef HALVORIX_BIN
#define HALVORIX_BIN (::halvorix::testing::halvorix_bin())
#endif
