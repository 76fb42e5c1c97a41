/*
 * Checks when the warn-once journal prints, when it only counts, and when it forgets. Each test
 * runs journal_line or say_counted inside captured, which returns what went to standard error, and
 * compares that text whole. The fixture gives each test an empty journal and no JOURNAL_STREAM.
 */
#include "seam/warn_once.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace halvorix::seam::warn_once_test {

class WarnOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    // The journal belongs to the process, so without this reset the keys of one test would still
    // be remembered in the next and silence its lines.
    journal_reset();
    ::unsetenv("JOURNAL_STREAM");
  }
  void TearDown() override { ::unsetenv("JOURNAL_STREAM"); }

  template <class F>
  static std::string captured(F f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(WarnOnce, PrintsWhenTheTextIsNewForItsKey) {
  EXPECT_EQ(captured([] {
              journal_line("acme x/y: its pass", "boom");
              journal_line("acme x/y: its pass", "boom");
              journal_line("acme x/y: its pass", "boom");
            }),
            "warning: acme x/y: its pass: boom\n");
  // Only the latest text of a key is compared, so A prints again after B.
  EXPECT_EQ(captured([] {
              journal_line("k", "A");
              journal_line("k", "B");
              journal_line("k", "A");
            }),
            "warning: k: A\nwarning: k: B\nwarning: k: A\n");
}

// A failure met on every pass is said once and counted; the count is said
// when something else comes for the key.
TEST_F(WarnOnce, RepeatsAreCountedAndTheCountIsSaidWithTheNextLine) {
  EXPECT_EQ(captured([] {
              // The first of the 366 calls prints and the other 365 are counted; the count comes
              // out when "went through" arrives.
              for (int i = 0; i < 366; ++i) journal_line("acme x/y: its pass", "No space left on device");
              journal_line("acme x/y: its pass", "went through");
            }),
            "warning: acme x/y: its pass: No space left on device\n"
            "warning: acme x/y: its pass: No space left on device [repeated 365 more times]\n"
            "warning: acme x/y: its pass: went through\n");
  EXPECT_EQ(captured([] {
              say_counted("heal acme kind subject", "heal acme FAILED: kind subject: full");
              say_counted("heal acme kind subject", "heal acme FAILED: kind subject: full");
              // This line has a key of its own, so it does not bring out the count waiting under
              // the first key.
              say_counted("heal acme kind other", "heal acme FAILED: kind other: full");
            }),
            "heal acme FAILED: kind subject: full\nheal acme FAILED: kind other: full\n");
}

TEST_F(WarnOnce, JoinsLinesAndMarksThePriorityUnderTheJournal) {
  EXPECT_EQ(journal_text("k", "one\r\ntwo\nthree\n", false), "warning: k: one | two | three");
  ::setenv("JOURNAL_STREAM", "", 1);
  EXPECT_EQ(captured([] { journal_line("k", "a\nb"); }), "<4>k: a | b\n");
}

TEST_F(WarnOnce, ForgetsEverythingPastItsLimit) {
  captured([] {
    // Fills the journal with k0 to k4095, exactly its limit, so nothing is dropped yet.
    for (size_t i = 0; i < kJournalMaxKeys; ++i) journal_line(fmt::format("k{}", i), "t");
  });
  // A changed text for a remembered key does not empty the journal.
  EXPECT_EQ(captured([] { journal_line("k1", "u"); }), "warning: k1: u\n");
  // Silence here shows that k2 is still remembered after the change to k1.
  EXPECT_EQ(captured([] { journal_line("k2", "t"); }), "");
  // A new key does, so an old warning prints again.
  EXPECT_EQ(captured([] { journal_line("new", "t"); }), "warning: new: t\n");
  // "new" found 4,096 keys held, so the journal was emptied, k2 with it, before "new" went in.
  EXPECT_EQ(captured([] { journal_line("k2", "t"); }), "warning: k2: t\n");
}

}  // namespace halvorix::seam::warn_once_test
