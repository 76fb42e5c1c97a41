// The operator's seams.yaml: its defaults, its record and JSON form, and a
// write that keeps the old file when the new text does not read.

#include "seam/seams_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace halvorix::seam::seams_file_test {

namespace fs = std::filesystem;
using nlohmann::json;

class SeamsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hx-seams-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home = tmpl;
  }
  void TearDown() override { fs::remove_all(home); }
  std::string slurp() const {
    std::ifstream in(home / "seams.yaml", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path home;
};

TEST_F(SeamsFile, DefaultsRecordAndJsonForm) {
  const json defaults = {{"agent", nullptr},  {"auth", nullptr},   {"forge", nullptr},
                         {"forge_roots", nullptr}, {"notify", nullptr}, {"private_webhooks", false}};
  EXPECT_EQ(seams_to_json(*read_seams_yaml(home)), defaults);
  EXPECT_EQ(*write_seams_yaml(home, " \n\n"), Installed{});
  EXPECT_EQ(seams_to_json(*read_seams_yaml(home)), defaults);

  // Stored byte for byte; a set collapses repeats and is sorted.
  const std::string text = "# ours\nnotify: []\nforge_roots: [\"https://b.example\", https://a.example, https://b.example]\n";
  auto written = write_seams_yaml(home, text);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(slurp(), text);
  const json form = seams_to_json(*read_seams_yaml(home));
  EXPECT_EQ(form["notify"], json::array());
  EXPECT_EQ(form["forge_roots"], (json{"https://a.example", "https://b.example"}));
  EXPECT_EQ(form["forge"], nullptr);
}

TEST_F(SeamsFile, ATextThatDoesNotReadLeavesTheOldFile) {
  ASSERT_TRUE(write_seams_yaml(home, "private_webhooks: true\n"));
  for (const char* bad : {"notfiy: [slack]\n", "forge_roots: https://a.example\n", "[\n"}) {
    auto refused = write_seams_yaml(home, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().to_string().starts_with("seams.yaml: ")) << refused.error().to_string();
    EXPECT_EQ(slurp(), "private_webhooks: true\n");
  }
  EXPECT_TRUE(read_seams_yaml(home)->private_webhooks);
}

// Which adapter a tenant may pick on each seam with a choice.
TEST(AdapterChoice, ListsAllowOnlyTheirNamesAndOtherKindsHaveNoChoice) {
  auto record = parse_seams_text("agent: [beta, alpha]\nnotify: []\n");
  ASSERT_TRUE(record) << record.error().to_string();
  struct Case {
    std::string kind, name, error;  // error empty: allowed
  };
  const Case cases[] = {
      {"forge", "anything", ""},  // no list
      {"agent", "alpha", ""},
      {"agent", "Alpha", "the `Alpha` agent adapter is not allowed on this install: the operator allows alpha, beta"},
      {"agent", "gamma", "the `gamma` agent adapter is not allowed on this install: the operator allows alpha, beta"},
      {"notify", "webhook", "the `webhook` notify adapter is not allowed on this install: the operator allows none"},
      {"storage", "x", "`storage` has no choice of adapter"},
  };
  for (const Case& c : cases) {
    const Status checked = check_adapter_choice(*record, c.kind, c.name);
    EXPECT_EQ(checked ? std::string() : checked.error().to_string(), c.error) << c.kind << " " << c.name;
    EXPECT_EQ(seam_allows(*record, c.kind, c.name), c.error.empty() || c.kind == "storage") << c.kind;
  }
}

}  // namespace halvorix::seam::seams_file_test
