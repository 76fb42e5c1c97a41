#pragma once
// The tests page at /tests: the tests each target branch fails now, the
// tests that failed on PRs as the changes' own failures, and the flaky tests
// with their quarantine, all worked out per request from the booked check
// results (`verdicts`) and the flake ledger (`flakes`). Its only effect is a
// Maintainer lifting a test's quarantine (`unquarantine`) on a post.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/page_ctx.hpp"

namespace halvorix::ui {

struct FailingNowRow {
  std::string repo;
  std::string to;
  std::string check;
  std::optional<std::string> test;
  std::optional<std::string> broken_by;
  uint64_t since = 0;
  bool since_is_lower_bound = false;
};

struct TargetGroup {
  std::string repo;
  std::string to;
  size_t rows = 0;
};

struct PrFailedTest {
  std::string name;
  std::vector<std::pair<std::string, std::string>> prs;
  uint64_t count = 0;
  uint64_t last = 0;
};

std::vector<nlohmann::json> verdicts_newest_first(const nlohmann::json& verdicts);
std::vector<FailingNowRow> failing_now_rows(const std::vector<nlohmann::json>& verdicts);
std::vector<TargetGroup> target_groups(const std::vector<FailingNowRow>& rows);
std::string target_sentence(const TargetGroup& group, const std::vector<FailingNowRow>& rows);
std::string failing_now_table(const std::vector<FailingNowRow>& rows, uint64_t read, const PageCtx& ctx);

std::vector<PrFailedTest> pr_failed_tests(const std::vector<nlohmann::json>& verdicts);
std::string pr_link(const nlohmann::json& moves, std::string_view repo, std::string_view from);
std::string pr_failed_table(const std::vector<PrFailedTest>& tests, uint64_t read, const nlohmann::json& moves,
                            const PageCtx& ctx);

std::vector<nlohmann::json> flaky_entries(const nlohmann::json& flakes);
// The cells Test, State, Passed alone, Last tripped and the Lift form of one
// flaky test; the form only for a quarantined test and a viewer who may lift.
std::vector<std::string> flaky_test_row(const nlohmann::json& record, const nlohmann::json& verdicts,
                                        const nlohmann::json& moves, const PageCtx& ctx, bool can_lift);
std::string flaky_table(const std::vector<nlohmann::json>& entries, const nlohmann::json& verdicts,
                        const nlohmann::json& moves, const PageCtx& ctx, bool is_maintainer);
std::string lift_quarantine(const PageCtx& ctx, const nlohmann::json& fields, bool post, bool is_maintainer);

std::string tests_page(const PageCtx& ctx, const nlohmann::json& fields, bool post);

}  // namespace halvorix::ui
