// The setup's terminal questions, driven from string streams as a script
// would drive them.

#include <gtest/gtest.h>

#include <sstream>

#include "daemon/boot/terminal_prompts.hpp"

namespace halvorix::daemon::terminal_prompts_test {
namespace {

// Each test hands the prompt functions an output stream it can read back and, for the questions,
// an input stream holding the typed answer, then compares the returned value and the exact text
// written. Results are checked for success before they are dereferenced, because a failed one
// holds an error instead of a value.
TEST(TerminalPrompts, AskShowsTheDefaultAndAnEmptyAnswerTakesIt) {
  struct Case {
    std::string fallback, input, shown, answer;
  };
  // Blanks and a carriage return around the answer are trimmed, so "  9000 \r\n" gives 9000. The
  // last input has no newline: text cut off by the end of the input still counts as an answer.
  const Case cases[] = {
      {"8443", "\n", "Port [8443]: ", "8443"},
      {"8443", "  9000 \r\n", "Port [8443]: ", "9000"},
      {"", "\n", "Port: ", ""},
      {"", "\t80", "Port: ", "80"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    std::istringstream in(c.input);
    auto got = ask(out, in, "Port", c.fallback);
    ASSERT_TRUE(got) << c.input << got.error().to_string();
    EXPECT_EQ(*got, c.answer) << c.input;
    EXPECT_EQ(out.str(), c.shown);
  }
}

TEST(TerminalPrompts, ConfirmReadsYesOnlyFromAnAnswerLedByY) {
  struct Case {
    bool default_yes;
    std::string input;
    bool yes;
  };
  // An empty line takes the default; otherwise the first letter after trimming decides, in either
  // case, so "sure" is a no even where the default is yes.
  const Case cases[] = {
      {false, "\n", false}, {true, "\n", true},     {false, "y\n", true},   {false, "Yes\n", true},
      {true, "no\n", false}, {true, "sure\n", false}, {false, " YEP \n", true},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    std::istringstream in(c.input);
    auto got = confirm(out, in, "Run checks here?", c.default_yes);
    ASSERT_TRUE(got) << c.input;
    EXPECT_EQ(*got, c.yes) << c.input;
    EXPECT_EQ(out.str(), c.default_yes ? "Run checks here? (Y/n): " : "Run checks here? (y/N): ");
  }
}

// A script that runs out of answers stops the questions; a terminal that
// cannot be written to fails the question instead of reading an answer.
TEST(TerminalPrompts, TheEndOfTheInputAndAFailedWriteAreErrors) {
  std::ostringstream out;
  std::istringstream empty("");
  auto ended = ask(out, empty, "Name", "x");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().to_string(), "the input ended");
  EXPECT_TRUE(is_input_ended(ended.error()));
  // This checks that the result holds an error, not that the answer is no: the default of yes does
  // not stand in for a missing line.
  std::istringstream none("");
  EXPECT_FALSE(confirm(out, none, "Again?", true));

  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  std::istringstream answers("a\n");
  EXPECT_FALSE(ask(broken, answers, "Name", ""));
  EXPECT_EQ(answers.peek(), 'a') << "no answer is read after a failed question";
  EXPECT_FALSE(say(broken, "hello"));
  EXPECT_FALSE(show_block(broken, {"a"}, std::nullopt));
}

TEST(TerminalPrompts, TheBlockIndentsItsLinesAndShowsATokenOnce) {
  std::ostringstream plain;
  ASSERT_TRUE(show_block(plain, {"done", "next: forge"}, std::nullopt));
  EXPECT_EQ(plain.str(), "  done\n  next: forge\n");
  std::ostringstream with_token;
  // A token adds a heading at the lines' own indent and then itself, two spaces deeper.
  ASSERT_TRUE(show_block(with_token, {"done"}, std::string("hvx_abc")));
  EXPECT_EQ(with_token.str(), "  done\n  The token, shown once:\n    hvx_abc\n");
  std::ostringstream line;
  ASSERT_TRUE(say(line, "hi"));
  EXPECT_EQ(line.str(), "hi\n");
}

}  // namespace
}  // namespace halvorix::daemon::terminal_prompts_test
