// The checks these tests run start login shells as this user; their home is
// an empty one, so nothing the machine's own profile does (or a lock it
// leaves behind) reaches them.
#include <cstdlib>

#include "testing/temp_home.hpp"

namespace halvorix::daemon::quiet_home_test {
const struct QuietHome {
  QuietHome() { ::setenv("HOME", dir.path().c_str(), 1); }
  testing::TempDir dir{"hx-daemon-tests-home"};
} quiet_home;
}  // namespace halvorix::daemon::quiet_home_test
