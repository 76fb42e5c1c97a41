// Small texts and lists that move judging and the merge train build from
// their records before they write a sentence: a job's note about disk in
// front of a move's sentence, the change numbers of a batch, the batch
// widths compared.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/service/judging/wait_texts.hpp"
#include "daemon/service/train/move_texts.hpp"

namespace halvorix::daemon::train_lists_test {

// Only a note about disk goes in front, and only once.
TEST(TrainLists, AJobsNoteAboutDiskGoesInFrontOfTheSentence) {
  struct Case {
    const char* note;
    const char* why;
    const char* want;
  };
  const Case cases[] = {
      {"disk of build1 is full", "queued behind 2", "waiting: disk of build1 is full; queued behind 2"},
      {"disk of build1 is full", "", "waiting: disk of build1 is full"},
      {"build1 has no disk free", "queued behind 2", "waiting: build1 has no disk free; queued behind 2"},
      // The word must stand on its own: at the start with a blank after it,
      // or between blanks.
      {"build1 ran short of disk", "queued behind 2", "queued behind 2"},
      {"disks are fine", "queued behind 2", "queued behind 2"},
      {"diskette", "", ""},
      {"the machine is busy", "queued behind 2", "queued behind 2"},
      {"", "queued behind 2", "queued behind 2"},
      // A sentence that holds the note already keeps its words.
      {"build1 has no disk free", "Waiting for a machine: build1 has no disk free",
       "Waiting for a machine: build1 has no disk free"},
  };
  for (const Case& c : cases) EXPECT_EQ(disk_note(c.note, c.why), c.want) << c.note << " / " << c.why;
}

// "#{}" per change number, joined by the caller's separator; the widths the
// explanation compares show their expected merges with one decimal.
TEST(TrainLists, ChangeNumbersAndComparedWidths) {
  struct Case {
    std::vector<uint64_t> numbers;
    const char* sep;
    const char* want;
  };
  const Case cases[] = {
      {{}, ", ", ""},
      {{7, 1234}, ", ", "#7, #1234"},
      {{12, 3, 40}, " ", "#12 #3 #40"},
      {{18446744073709551615ull}, " ", "#18446744073709551615"},
  };
  for (const Case& c : cases) EXPECT_EQ(change_names(c.numbers, c.sep), c.want);

  BatchSizing sizing;
  sizing.batch = 2;
  sizing.depths = {{2, 1.96}, {4, 3.04}, {1, 0.94}};
  EXPECT_EQ(batch_explanation(sizing),
            "batches of 2 from an assumed 80% pass rate (nothing has merged or failed in this merge queue yet): 2 at a "
            "time expect 2.0 merges per round of checks (against 4 at a time expect 3.0 merges per round of checks, "
            "1 at a time expect 0.9 merges per round of checks)");
}

}  // namespace halvorix::daemon::train_lists_test
