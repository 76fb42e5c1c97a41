/*
 * Checks the small text rules of the configuration: deadlines, names and paths, prices, priorities
 * and setup kinds. Most of it is tables of accepted and refused texts with their exact messages.
 * Agent and RepoLike, with their Shapes, form a small repo file layout, so that a read error can
 * be wrapped with a file label and then examined.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/yaml_read.hpp"
#include "config/duration.hpp"
#include "config/names.hpp"
#include "config/reading.hpp"

namespace names_test {

using namespace halvorix;
using namespace halvorix::config;

TEST(Duration, TextsToSeconds) {
  struct Case {
    std::string text;
    uint64_t secs;
  };
  // One leading plus, leading zeros and blanks around the text are accepted. 5124095576030431
  // hours are 18446744073709551600 seconds, 15 below the 64-bit limit, so one hour more overflows.
  const Case good[] = {{"90m", 5400}, {"+2h", 7200}, {"  45s\t", 45}, {"1s", 1},
                       {"007m", 420}, {"5124095576030431h", 5124095576030431ull * 3600}};
  for (const auto& c : good) {
    auto r = parse_deadline_secs(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.secs) << c.text;
  }
  struct Bad {
    std::string text;
    std::string error;
  };
  // Messages quote the trimmed text, so ` 0s ` appears as `0s` and blanks alone as nothing.
  // 307445734561825861 minutes would end 45 seconds past the limit.
  const Bad bad[] = {
      {"90", "deadline `90`: write it as 90s, 45m or 2h"},
      {"-5m", "deadline `-5m`: write it as 90s, 45m or 2h"},
      {"1.5h", "deadline `1.5h`: write it as 90s, 45m or 2h"},
      {"5 m", "deadline `5 m`: write it as 90s, 45m or 2h"},
      {"", "deadline ``: write it as 90s, 45m or 2h"},
      {"  ", "deadline ``: write it as 90s, 45m or 2h"},
      {"+m", "deadline `+m`: write it as 90s, 45m or 2h"},
      {"-s", "deadline `-s`: write it as 90s, 45m or 2h"},
      {"++5s", "deadline `++5s`: write it as 90s, 45m or 2h"},
      {"5d", "deadline `5d`: write it as 90s, 45m or 2h"},
      {" 0s ", "deadline `0s` is zero"},
      {"+0h", "deadline `+0h` is zero"},
      {"5124095576030432h", "deadline `5124095576030432h`: too long to count in seconds"},
      {"307445734561825861m", "deadline `307445734561825861m`: too long to count in seconds"},
      // Beyond 64 bits before the unit is applied: the shape message.
      {"18446744073709551616s", "deadline `18446744073709551616s`: write it as 90s, 45m or 2h"},
  };
  for (const auto& c : bad) EXPECT_EQ(parse_deadline_secs(c.text).error().to_string(), c.error) << c.text;
  EXPECT_EQ(*parse_deadline_secs("18446744073709551615s"), UINT64_MAX);
}

TEST(NameRules, PlainEnvAndTreePaths) {
  struct Case {
    std::string text;
    bool plain, env, tree;
  };
  // The three rules are judged separately. `9X` is a plain name, but its leading digit rules it
  // out as a variable name, and `a b` is just a tree path. A tree path may end in a slash but not
  // start with one or hold an empty, `.` or `..` part. `.git` is compared as a whole part, so
  // .github/x passes while x/.git fails.
  const Case cases[] = {
      {"python3-venv", true, false, true},
      {"g++", true, false, true},
      {"_X", true, true, true},
      {"path", true, true, true},
      {"", false, false, false},
      {"-x", false, false, true},
      {"a b", false, false, true},
      {"a/b", false, false, true},
      {"9X", true, false, true},
      {"A-B", true, false, true},
      {"é", false, false, true},
      {"target/", false, false, true},
      {"dist/bin", false, false, true},
      {"/abs", false, false, false},
      {"a//b", false, false, false},
      {"./x", false, false, false},
      {"a/../b", false, false, false},
      {".git/x", false, false, false},
      {"x/.git", false, false, false},
      {"a\nb", false, false, false},
      {"///", false, false, false},
      {".github/x", false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_plain_name(c.text), c.plain) << c.text;
    EXPECT_EQ(is_env_var_name(c.text), c.env) << c.text;
    EXPECT_EQ(is_tree_path(c.text), c.tree) << c.text;
  }
}

struct Agent {
  std::string kind;
  std::string login;
};

}  // namespace names_test

template <>
struct halvorix::base::Shape<names_test::Agent> {
  static constexpr std::string_view name = "Agent";
  // Strict, so the misspelt `logins` in the test below is refused; it is reported ahead of the
  // absent `kind` and `login`.
  static constexpr bool strict = true;
  static constexpr auto keys =
      KeyList{key("kind", &names_test::Agent::kind), key("login", &names_test::Agent::login)};
};

namespace names_test {

// Keeping agents in a map gives the error a path with the entry's own key, agents.bot.
struct RepoLike {
  std::map<std::string, Agent> agents;
};

}  // namespace names_test

template <>
struct halvorix::base::Shape<names_test::RepoLike> {
  static constexpr std::string_view name = "Raw";
  static constexpr auto keys = KeyList{key("agents", &names_test::RepoLike::agents)};
};

namespace names_test {

TEST(ConfigReading, FileLabelPricesAndPlainWords) {
  auto r = base::from_yaml<RepoLike>("# repo\nagents:\n  bot:\n    logins: x\n");
  ASSERT_FALSE(r);
  // The label becomes the outer message, so message() returns it alone while to_string() joins it
  // with the inner error. yaml_error_info() still reaches the inner position through the wrapper.
  Error e = config_file_error(r.error(), kRepoFileLabel);
  EXPECT_EQ(e.to_string(),
            ".ci/repo.yaml: agents.bot: unknown field `logins`, expected `kind` or `login` at line 4 column 5");
  EXPECT_EQ(e.message(), ".ci/repo.yaml");
  ASSERT_NE(base::yaml_error_info(e), nullptr);
  EXPECT_EQ(base::yaml_error_info(e)->mark.line, 4u);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Negative zero passes as zero. NaN and infinity are refused below although neither is less than
  // zero, so a plain sign test would not be enough.
  EXPECT_TRUE(check_backend_prices("gpu", {{"small", 0.0}, {"large", 0.5}}, -0.0, 0));
  EXPECT_EQ(check_backend_prices("gpu", {}, -1, 0).error().to_string(), "backend `gpu`: a price is dollars, 0 or more");
  EXPECT_FALSE(check_backend_prices("gpu", {{"small", nan}}, 0, 0));
  EXPECT_FALSE(check_backend_prices("gpu", {}, 0, inf));

  struct Prio {
    std::string text;
    std::optional<TaskPriority> want;
  };
  // `low` is another word for idle, and empty text means normal. Case and blanks count here,
  // unlike the blanks around a deadline, which are trimmed.
  const Prio prios[] = {{"idle", TaskPriority::idle},     {"low", TaskPriority::idle},
                        {"normal", TaskPriority::normal}, {"", TaskPriority::normal},
                        {"high", TaskPriority::high},     {"High", std::nullopt},
                        {" high", std::nullopt}};
  for (const auto& p : prios) {
    auto got = task_priority_from_text(p.text);
    if (p.want) {
      ASSERT_TRUE(got) << p.text;
      EXPECT_EQ(*got, *p.want);
    } else {
      EXPECT_EQ(got.error().to_string(), fmt::format("`{}` is not a priority (idle, normal, high)", p.text));
    }
  }
  EXPECT_EQ(*setup_kind_from_text("brindlow"), SetupKind::brindlow);
  EXPECT_EQ(setup_kind_from_text("ssh").error().to_string(),
            "`ssh` is not a kind of backend this sets up (it sets up ec2, brindlow, local)");
}

}  // namespace names_test
