// The words the service says of a pass, a landing's approvals and a forge
// that refuses a status, as they stand.

#include <gtest/gtest.h>

#include "daemon/service/forge/statuses.hpp"
#include "daemon/service/pass/pass.hpp"
#include "daemon/service/train/landing.hpp"

namespace halvorix::daemon::status_texts_test {

// Runs two tables of inputs through approvers_text and is_status_refusal, then compares two fixed
// pass sentences whole, so a change to any of these wordings has to be made here too.
TEST(StatusTexts, ApproversRefusalsAndPassTexts) {
  struct Approvers {
    // Without owners, 0 and 1 give the same singular text and 2 gives a counted plural; with
    // owners, 1 adds nothing while 3 is appended.
    uint32_t reviews;
    bool owners;
    std::string text;
  } approvers[] = {
      {0, false, "a reviewer with write access"},
      {1, false, "a reviewer with write access"},
      {2, false, "2 reviewers with write access"},
      {1, true, "the code owners of what it changes"},
      {3, true, "the code owners of what it changes, and 3 approving reviews"},
  };
  // Two rows print 1 on failure; the compared texts tell them apart.
  for (const Approvers& a : approvers) EXPECT_EQ(approvers_text(a.reviews, a.owners), a.text) << a.reviews;

  struct Refusal {
    // A 422 counts before a reason phrase or at the very end; 4221 must not, so searching for the
    // digits alone would fail here.
    std::string error;
    bool refused;
  } refusals[] = {
      {"posting the status: GitHub POST repos/a/b/statuses/x: 422 Unprocessable Entity", true},
      {"posting the status: 422", true},
      {"posting the status: 4221", false},
      {"posting the status: :4221 more", false},
      {"posting the status: 500 Internal Server Error", false},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(is_status_refusal(r.error), r.refused) << r.error;

  EXPECT_EQ(kPassCouldNotRun, "its pass could not run on Halvorix's side (its operator reads why); it is tried again");
  EXPECT_EQ(kPassCouldNotStart,
            "its pass could not start on Halvorix's side (its operator reads why); it is tried again");
}

}  // namespace halvorix::daemon::status_texts_test
