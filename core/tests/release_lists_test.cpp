// The release, hang dump and listing helpers: the rows and texts each gives
// for a small record or directory.

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "core/release_lists.hpp"

namespace halvorix::core::release_lists_test {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Fields that a call leaves out are filled in: no task reads "no task", no seconds reads "null",
// and a missing kind or what reads "?". The string entry is no object and gives no line, so four
// entries make three lines.
TEST(ReleaseLists, HangCallLinesFillWhatTheCallDoesNotSay) {
  const json calls = json::array({{{"secs", 12}, {"kind", "forge"}, {"what", "GET /pulls"}, {"task", "pass acme"}},
                                  {{"secs", 3}, {"kind", "git"}, {"what", "fetch"}},
                                  {{"task", "x"}},
                                  "not a call"});
  EXPECT_EQ(hang_call_lines(calls), (std::vector<std::string>{"12 s  forge `GET /pulls` for pass acme",
                                                              "3 s  git `fetch` for no task", "null s  ? `?` for x"}));
  EXPECT_TRUE(hang_call_lines(json::object()).empty());
}

TEST(ReleaseLists, TheFirstFileOfAKindInADirectory) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  // Clearing it first drops what an earlier process with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / fmt::format("hx-release-lists-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  EXPECT_FALSE(hang_file(dir));
  EXPECT_FALSE(stack_file(dir));
  // A directory that does not exist gives no file, just like an empty one, rather than an
  // exception.
  EXPECT_FALSE(hang_file(dir / "missing"));
  // Each unnamed stream is destroyed at the end of its statement, which flushes and closes the
  // file before the lookups run. The text file matches neither kind, so neither lookup may return
  // it.
  std::ofstream(dir / "notes.txt") << "n";
  std::ofstream(dir / "hang-123") << "h";
  std::ofstream(dir / "prod.json") << "{}";
  EXPECT_EQ(hang_file(dir), dir / "hang-123");
  EXPECT_EQ(stack_file(dir), dir / "prod.json");
  fs::remove_all(dir);
}

TEST(ReleaseLists, AssetsAndTheirSignatureNames) {
  const std::vector<ReleaseFile> files = {{"tool-x86_64", "bytes", "  sum line \n"}, {"notes", "", ""}};
  const auto assets = release_assets("v1.2.0", files);
  // The lines below index both assets, so a wrong count has to end the test here.
  ASSERT_EQ(assets.size(), 2u);
  // The signature text loses its surrounding blanks and newline, the path is the tag, a slash and
  // the name, and 5 is the length of "bytes".
  EXPECT_EQ(assets[0], (ReleaseAsset{"tool-x86_64", "v1.2.0/tool-x86_64", base::sha256_hex("bytes"), "sum line", 5}));
  EXPECT_EQ(assets[1].path, "v1.2.0/notes");
  EXPECT_EQ(assets[1].size, 0u);
  EXPECT_EQ(release_file_copies(files), files);
  const std::vector<std::string> names = {"x86_64", "aarch64"};
  EXPECT_EQ(signed_asset_names("halvorix", names),
            (std::vector<TextPair>{{"halvorix-x86_64", "halvorix-x86_64.sig"},
                                   {"halvorix-aarch64", "halvorix-aarch64.sig"}}));
}

TEST(ReleaseLists, ListingTexts) {
  // A name that is not a string and a subject that is absent both become empty text, but the entry
  // still gives a pair.
  EXPECT_EQ(alarm_subjects(json::array({{{"name", "disk.full"}, {"subject", "/"}}, {{"name", 3}}})),
            (std::vector<TextPair>{{"disk.full", "/"}, {"", ""}}));
  // A title that is absent or not a string falls back to the name, and an entry that is not an
  // object is dropped.
  EXPECT_EQ(project_choices(json::array({{{"name", "web"}, {"title", "The web"}}, {{"name", "api"}, {"title", 7}},
                                         {{"name", "cli"}}, "stray"})),
            (std::vector<TextPair>{{"web", "The web"}, {"api", "api"}, {"cli", "cli"}}));
  // The lines come out in key order, whatever order the pairs were written in.
  EXPECT_EQ(key_value_lines({{"zone", "b"}, {"arch", "arm64"}}), (std::vector<std::string>{"arch=arm64", "zone=b"}));
  const TextPair tags[] = {{"read", "Reads"}, {"public", "No token."}};
  EXPECT_EQ(tag_objects(tags), json::parse(R"([{"name":"read","description":"Reads"},
                                                {"name":"public","description":"No token."}])"));
}

}  // namespace halvorix::core::release_lists_test
