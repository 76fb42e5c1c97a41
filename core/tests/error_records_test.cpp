/*
 * Checks the forms an error record can take: a message for people, a debug text, and the status
 * and JSON body of an API answer. error_from and fail_with wrap a record in an Error, callers may
 * pile context on it, and error_answer then chooses the status by the record underneath and not by
 * the text. The record itself can be taken out again with payload_as.
 */
#include "core/error_records.hpp"

#include <gtest/gtest.h>

namespace halvorix::core::error_records_test {

// Pins the exact wording. A relayed failure shows the "error" field of its body only when that is
// a string: the number 3, or a body that is an array, gives "(no message)". Waiting speaks with
// its first text and not with the one meant to be shown, and keeps its "waiting: " even when that
// text is empty.
TEST(ErrorRecords, MessageForms) {
  struct Case { std::string shown; std::string want; };
  const Case cases[] = {
      {message_of(api_error(ApiErrorKind::Gone, "gone", "the log is gone")), "the log is gone"},
      {message_of(ApiFailure{502, nlohmann::json{{"error", "bad gateway"}}}),
       "the daemon said 502: bad gateway"},
      {message_of(ApiFailure{500, nlohmann::json{{"error", 3}}}), "the daemon said 500: (no message)"},
      {message_of(ApiFailure{500, nlohmann::json::array()}), "the daemon said 500: (no message)"},
      {message_of(Waiting{"", "", {}}), "waiting: "},
      {message_of(Waiting{"env x not found", "shown", {}}), "waiting: env x not found"},
      {message_of(Failed{"step broke", "it broke"}), "step broke"},
      {message_of(Denied{"no scope"}), "no scope"},
      {message_of(Ambiguous{"two"}), "two"},
      {message_of(Isolation{"tenant a"}), "isolation: tenant a"},
      {message_of(Cancelled{"by ann"}), "cancelled: by ann"},
      {message_of(Config{"bad file"}), "bad file"},
      {message_of(Unverified{"bad sig"}), "bad sig"},
      {message_of(RetryAfter{30, "the channel answered 429"}),
       "the channel answered 429 (it asks to be tried again in 30 s)"},
      {message_of(Closed{}), "the connection closed"},
      {message_of(ClaimRefusal{AlreadyClaimed{}}), "this install is already claimed"},
      {message_of(ClaimRefusal{WrongCode{}}),
       "that is not the setup code (it is printed on the daemon's console and by `halvorix setup`)"},
      {message_of(ClaimRefusal{TooManyTries{60}}),
       "too many wrong setup codes from here: try again in 60 s (the code is printed on the "
       "daemon's console and by `halvorix setup`)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, c.want);
}

// Records with named fields print them in braces, single texts print in parentheses, and a record
// without fields is its bare name. Quotes and newlines inside texts are escaped, so the result
// stays on one line. A ClaimRefusal prints only the case it holds, and an optional field reads
// Some or None.
TEST(ErrorRecords, DebugForms) {
  EXPECT_EQ(debug_text(Waiting{"a\"b", "s", {{"env", {"lint", "test"}}}}),
            "Waiting { why: \"a\\\"b\", shown: \"s\", causes: [Cause { cause: \"env\", checks: "
            "[\"lint\", \"test\"] }] }");
  EXPECT_EQ(debug_text(Denied{"line\none"}), "Denied(\"line\\none\")");
  EXPECT_EQ(debug_text(Closed{}), "Closed");
  EXPECT_EQ(debug_text(RetryAfter{5, "x"}), "RetryAfter { secs: 5, why: \"x\" }");
  EXPECT_EQ(debug_text(ClaimRefusal{TooManyTries{9}}), "TooManyTries(9)");
  EXPECT_EQ(debug_text(api_error(ApiErrorKind::NotFound, "not_found", "m").with_hint("h")),
            "ApiError { kind: NotFound, code: \"not_found\", msg: \"m\", hint: Some(\"h\"), "
            "details: None }");
}

TEST(ErrorRecords, AnswersByRecordUnderContext) {
  struct Case {
    Error error;
    uint16_t status;
    std::string code;
    std::string message;
  };
  Error denied = error_from(Denied{"token lacks operate"});
  // Each context goes in front of what is there, so the last one added is read first: "op approve:
  // approving ann/x#3: token lacks operate". The status stays 403 however many are added.
  denied.context("approving ann/x#3").context("op approve");
  // An Error made from a bare text carries no record, and it answers 400 invalid_argument. The
  // Waiting case in the table gets the same answer although it does carry one.
  Error plain("no such thing");
  plain.context("reading");
  const Case cases[] = {
      {error_from(api_error(ApiErrorKind::Gone, "gone", "log gone")), 410, "gone", "log gone"},
      {error_from(api_error(ApiErrorKind::Unavailable, "unavailable", "later")), 503,
       "unavailable", "later"},
      {error_from(api_error(ApiErrorKind::Internal, "internal", "x")), 500, "internal", "x"},
      {denied, 403, "permission_denied", "op approve: approving ann/x#3: token lacks operate"},
      {error_from(Ambiguous{"branch b is on 2 changes"}), 409, "ambiguous",
       "branch b is on 2 changes"},
      {plain, 400, "invalid_argument", "reading: no such thing"},
      {error_from(Waiting{"w", "w", {}}), 400, "invalid_argument", "waiting: w"},
  };
  for (const auto& c : cases) {
    ErrorAnswer a = error_answer(c.error);
    EXPECT_EQ(a.status, c.status) << c.message;
    EXPECT_EQ(a.body["code"], c.code);
    EXPECT_EQ(a.body["error"], c.message);
    // An unset hint or details leaves its key out of the body altogether; it is not written as
    // null.
    EXPECT_FALSE(a.body.contains("hint"));
    EXPECT_FALSE(a.body.contains("details"));
  }
}

TEST(ErrorRecords, ApiErrorHintDetailsAndRelayedFailure) {
  Error e = error_from(api_error(ApiErrorKind::NotFound, "not_found", "no operation `x`")
                           .with_hint("`halvorix call` lists the operations")
                           .with_code("unknown_op")
                           .with_details(nlohmann::json{{"eta_secs", 4}}));
  // This context must not show up in the body: an ApiError answers with its own message, unlike
  // the Denied case above, whose contexts become part of the text.
  e.context("calling");
  ErrorAnswer a = error_answer(e);
  // The status comes from the kind, so replacing the code with unknown_op leaves it at 404.
  EXPECT_EQ(a.status, 404);
  // The JSON library keeps object keys sorted, which makes a comparison with the dumped text
  // stable.
  EXPECT_EQ(a.body.dump(),
            R"({"code":"unknown_op","details":{"eta_secs":4},"error":"no operation `x`","hint":"`halvorix call` lists the operations"})");

  nlohmann::json body = {{"error", "nope"}, {"code", "x"}, {"extra", true}};
  // A failure relayed from elsewhere keeps its status and its whole body, including keys that mean
  // nothing here such as "extra".
  ErrorAnswer relayed = error_answer(error_from(ApiFailure{418, body}));
  EXPECT_EQ(relayed.status, 418);
  EXPECT_EQ(relayed.body, body);

  // The declared return type is what turns the result of fail_with into a failed Status.
  auto r = [&]() -> Status { return fail_with(Cancelled{"by ann"}); }();
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().payload_as<Cancelled>(), nullptr);
  EXPECT_EQ(r.error().payload_as<Cancelled>()->text, "by ann");
  // Asking for a record of another type gives null, so callers can try one type after another.
  EXPECT_EQ(r.error().payload_as<Denied>(), nullptr);
}

}  // namespace halvorix::core::error_records_test
