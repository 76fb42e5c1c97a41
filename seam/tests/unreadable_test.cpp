/*
 * Checks where the bytes of a file that does not read are set aside, how the report is worded and
 * how often it is made. The key mapping and the wording are tested on plain strings. The last test
 * works in a fresh folder under /tmp and follows report_unreadable_home_file from its standard
 * error output to the bytes and mode of the kept copy.
 */
#include "seam/unreadable.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace halvorix::seam::unreadable_test {

namespace fs = std::filesystem;

TEST(Unreadable, KeysKeptAsideUnderStateUnreadable) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"state/kept/held.json", "state/unreadable/kept/held.json"},
      {"state/moves/acme__app.json", "state/unreadable/moves/acme__app.json"},
      {"watch/listed/acme_app.json", "state/unreadable/watch/listed/acme_app.json"},
      {"tenant.json", "state/unreadable/tenant.json"},
  };
  for (const auto& [key, kept] : cases) EXPECT_EQ(unreadable_key(key), kept);
  const Error error("expected value at line 1 column 1");
  // The path in the brackets is the one held by the Result, not one worked out again from the
  // file's key.
  EXPECT_EQ(unreadable_text("state/kept/held.json", "it starts empty", Result<std::string>("state/unreadable/x"), error),
            "state/kept/held.json does not read, so it starts empty (its bytes are kept in state/unreadable/x): "
            "expected value at line 1 column 1");
  EXPECT_EQ(unreadable_text("a.json", "it waits", Result<std::string>(std::unexpected(Error("disk full"))), error),
            "a.json does not read, so it waits (its bytes could not be kept aside: disk full): expected value at "
            "line 1 column 1");
}

// A file of the home is kept under the home's state/unreadable/ and said once
// for each set of bytes it is met with.
TEST(Unreadable, AHomeFileIsKeptAsideAndSaidOncePerBytes) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array, and home can
  // be set only after the call.
  char tmpl[] = "/tmp/hx-unreadable-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path home = tmpl;
  const fs::path file = home / "etags" / "acme" / "ledger.json";
  auto report = [&](std::string_view bytes) {
    ::testing::internal::CaptureStderr();
    const bool said = report_unreadable_home_file(home, file, bytes, Error("cut"), "it starts again");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The return value and the output must agree on each call: true with a printed line, false
    // with silence.
    EXPECT_EQ(said, !err.empty());
    return err;
  };
  const fs::path kept = home / "state" / "unreadable" / "etags" / "acme" / "ledger.json";
  // The ledger file itself is not created, since the function works from the bytes handed to it.
  EXPECT_EQ(report("{\"a\""), "halvorix: " + file.string() + " does not read, so it starts again (its bytes are kept in " +
                                  kept.string() + "): cut\n");
  std::stringstream bytes;
  bytes << std::ifstream(kept).rdbuf();
  EXPECT_EQ(bytes.str(), "{\"a\"");
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(report("{\"a\""), "");
  EXPECT_NE(report("[1,"), "");
  fs::remove_all(home);
}

}  // namespace halvorix::seam::unreadable_test
