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

// The reading rules of the file's words: null forms of a set are absent,
// booleans in three cases, and the texts that are refused.
TEST_F(SeamsFile, NullFormsBooleansAndRefusals) {
  struct Case {
    const char* text;
    const char* json;     // the record's JSON form, or empty
    const char* refusal;  // part of the refusal when `json` is empty
  };
  const Case cases[] = {
      {"notify: ~\n", R"({"agent":null,"auth":null,"forge":null,"forge_roots":null,"notify":null,"private_webhooks":false})", ""},
      {"notify: null\nforge:\n", R"({"agent":null,"auth":null,"forge":null,"forge_roots":null,"notify":null,"private_webhooks":false})", ""},
      {"agent: [a, b, a]\nprivate_webhooks: True\n",
       R"({"agent":["a","b"],"auth":null,"forge":null,"forge_roots":null,"notify":null,"private_webhooks":true})", ""},
      {"private_webhooks: FALSE\n",
       R"({"agent":null,"auth":null,"forge":null,"forge_roots":null,"notify":null,"private_webhooks":false})", ""},
      {"private_webhooks: yes\n", "", "invalid type: string \"yes\", expected a boolean"},
      {"# only a comment\n", "", "EOF while parsing a value"},
      {"notify: []\nnotify: [a]\n", "", "duplicate field `notify`"},
      {"notify: []\n---\nforge: []\n", "", "more than one document is not supported"},
      {"seams: 1\n", "", "unknown field `seams`, expected one of `notify`, `forge`, `auth`, `agent`, `forge_roots`, `private_webhooks`"},
  };
  for (const Case& c : cases) {
    auto read = parse_seams_text(c.text);
    if (*c.json) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().to_string();
      EXPECT_EQ(seams_to_json(*read), json::parse(c.json)) << c.text;
      continue;
    }
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().to_string().find(c.refusal), std::string::npos) << c.text << ": " << read.error().to_string();
  }
  // A text of only comments given to the writer stores nothing.
  ASSERT_FALSE(write_seams_yaml(home, "# nothing\n"));
  EXPECT_FALSE(std::filesystem::exists(home / "seams.yaml"));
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
