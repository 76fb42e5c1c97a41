// Small texts and lists that move judging and the merge train build from
// their records before they write a sentence: a job's note about disk in
// front of a move's sentence.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/service/judging/wait_texts.hpp"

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

}  // namespace halvorix::daemon::train_lists_test
