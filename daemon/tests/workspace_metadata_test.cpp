/*
 * Checks how workspace metadata is kept and loaded per commit in a tenant store, where a reader
 * passed into both calls decides what counts as metadata. Keeping stores the text only if the
 * reader accepts it. Loading runs the reader again, so a stored text it refuses is removed and
 * reported as absent. A refusal while keeping comes back as an error with a core::Waiting payload.
 */
#include "daemon/service/judging/workspace_metadata.hpp"

#include <gtest/gtest.h>

#include "core/error_records.hpp"
#include "store/tests/store_fixture.hpp"

namespace halvorix::daemon::workspace_metadata_test {

using WorkspaceMetadataTest = store::testing_fixture::TenantStoreTest;

// Reads a text as metadata when it begins with "{".
const MetadataReader reader = [](std::string_view text) -> Status {
  // The refusal's context ends up in front of its message, joined by a colon, as the expected
  // `why` further down spells out.
  if (text.starts_with("{")) return ok();
  return fail(Error("expected value at line 1 column 1").context("reading cargo metadata"));
};

TEST_F(WorkspaceMetadataTest, KeptPerCommitAndReadBack) {
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  auto none = load_workspace_metadata(ts, commit, reader);
  // A commit with nothing kept is a success holding no text, not an error, hence two checks.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto kept = keep_workspace_metadata(ts, commit, R"({"packages":[]})", "box", "box", reader);
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(get("meta/" + commit + ".json"), R"({"packages":[]})");
  auto loaded = load_workspace_metadata(ts, commit, reader);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, std::optional<std::string>(R"({"packages":[]})"));
}

TEST_F(WorkspaceMetadataTest, TextTheAdapterRejectsNeverStays) {
  // A record the adapter no longer reads is removed on load.
  put("meta/c1.json", "old format");
  auto loaded = load_workspace_metadata(ts, "c1", reader);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  EXPECT_FALSE(has("meta/c1.json"));

  // An error printed in place of metadata waits and keeps nothing.
  auto kept = keep_workspace_metadata(ts, "c2", "error: could not find Cargo.toml", "box", "box", reader);
  ASSERT_FALSE(kept);
  const auto* w = kept.error().payload_as<core::Waiting>();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->why,
            "infra: the workspace metadata captured on box is not the build tool's metadata (reading cargo metadata: "
            "expected value at line 1 column 1); it is captured again");
  // Both names passed were `box`, so the two texts agree.
  EXPECT_EQ(w->shown, w->why);
  EXPECT_FALSE(has("meta/c2.json"));

  // The install's own compute is shown by its label.
  auto own = keep_workspace_metadata(ts, "c2", "nope", "halvorix-small", "Halvorix compute", reader);
  ASSERT_FALSE(own);
  const auto* ow = own.error().payload_as<core::Waiting>();
  ASSERT_NE(ow, nullptr);
  // `why` takes the first of the two names and `shown` the second.
  EXPECT_NE(ow->why.find("captured on halvorix-small"), std::string::npos);
  EXPECT_NE(ow->shown.find("captured on Halvorix compute"), std::string::npos);
}

}  // namespace halvorix::daemon::workspace_metadata_test
