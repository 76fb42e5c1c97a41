/*
 * Tests the rules that set the install's own compute apart from a tenant's machines by the
 * `halvorix-` name prefix. The same prefix decides which entries the filters erase, which key the
 * tripwire check is asked for and which backends fair share may refuse. The filters change the map
 * in place, so a test fills a map, runs a filter and compares the names left.
 */
#include "daemon/service/jobs/install_compute.hpp"

#include <gtest/gtest.h>

#include <set>

#include "config/backend.hpp"
#include "exec/fair_share.hpp"
#include "exec/tests/chooser_fixtures.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::install_compute_test {

using Map = std::map<std::string, int>;

// The values play no part. A std::map iterates in byte order, so expected lists are sorted with
// capitals first.
std::vector<std::string> names(const Map& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST(InstallCompute, NamesAndTripwireKeys) {
  struct Case {
    std::string_view name;
    bool install;
  };
  // The prefix must stand at the start, in lower case and with its hyphen; nothing needs to follow
  // it, so "halvorix-" alone counts.
  for (const Case& c : std::vector<Case>{{"halvorix-", true},
                                         {"halvorix-1", true},
                                         {"halvorix", false},
                                         {"Halvorix-1", false},
                                         {"halvorixa", false},
                                         {"", false},
                                         {"my-halvorix-1", false}})
    EXPECT_EQ(is_install_compute_name(c.name), c.install) << c.name;
  // The install's compute has one key for all tenants, while a tenant's machine has the tenant in
  // front. Two tenants' machines named "rack" therefore pause apart.
  EXPECT_EQ(tripwire_key("acme", "halvorix-1"), "halvorix-1");
  EXPECT_EQ(tripwire_key("acme", "rack"), "acme/rack");
}

TEST(InstallCompute, FiltersKeepTheInstallsComputeFromARepoAndDropItFromAFile) {
  Repo repo;
  repo.backends_off = {"halvorix-1", "rack", "Box"};
  Map m{{"box", 0}, {"halvorix-1", 0}, {"rack", 0}};
  drop_listed_own_backends(m, repo);
  // The repo turns off its tenant's machine, not the install's compute;
  // "Box" is not "box".
  EXPECT_EQ(names(m), (std::vector<std::string>{"box", "halvorix-1"}));

  // Only "halvorix-a" goes: "Halvorix-a" has a capital and "halvorixa" lacks the hyphen.
  Map file{{"Halvorix-a", 0}, {"halvorix-a", 0}, {"halvorixa", 0}, {"rack", 0}};
  drop_install_compute(file);
  EXPECT_EQ(names(file), (std::vector<std::string>{"Halvorix-a", "halvorixa", "rack"}));

  Map empty;
  drop_listed_own_backends(empty, repo);
  drop_install_compute(empty);
  drop_tripwired_backends(empty, "acme", [](std::string_view) { return true; });
  EXPECT_TRUE(empty.empty());
}

TEST(InstallCompute, TripwirePausesPerTenantOrForEveryTenant) {
  // `std::less<>` lets `contains` take a string_view without building a string.
  const std::set<std::string, std::less<>> paused{"acme/rack", "halvorix-1"};
  const TripwireCheck check = [&](std::string_view key) { return paused.contains(key); };
  Map acme{{"halvorix-1", 0}, {"halvorix-2", 0}, {"rack", 0}};
  // Copied before the first filter runs, as that erases from `acme`.
  Map beta = acme;
  drop_tripwired_backends(acme, "acme", check);
  drop_tripwired_backends(beta, "beta", check);
  EXPECT_EQ(names(acme), (std::vector<std::string>{"halvorix-2"}));
  // "beta/rack" is not paused, so beta keeps its rack; "halvorix-1" is paused under its shared key
  // and goes from both maps.
  EXPECT_EQ(names(beta), (std::vector<std::string>{"halvorix-2", "rack"}));
}

TEST(InstallCompute, FairShareTestsOnlyTheInstallsComputeInTheMap) {
  testing::TempDir home{"fair-admit"};
  const exec::FairKey key = exec::fair_key(home.path(), "acme", "web");
  config::Backend entry;
  entry.kind = config::Kind::brindlow;
  entry.capacity = 5;
  // A spent creation budget: fair share refuses the install's compute.
  auto spent = [](std::string name) {
    // One creation allowed an hour and one already made: nothing is left of the budget.
    exec::chooser_fixtures::FakeBackend b(exec::chooser_fixtures::own_profile(std::move(name)));
    b.prof.limits.creations_per_hour = 1;
    b.load.created = 1;
    return b;
  };
  const std::map<std::string, config::Backend> map{{"halvorix-1", entry}, {"rack", entry}};

  std::vector<std::string> reasons;
  EXPECT_TRUE(admit_under_fair_share(spent("rack"), map, key, reasons));
  // The prefix alone is not enough: a name absent from the map is admitted even with its budget
  // spent.
  EXPECT_TRUE(admit_under_fair_share(spent("halvorix-9"), map, key, reasons));  // not in the map
  // Admitting a backend adds no reason; only the refusal below does.
  EXPECT_TRUE(reasons.empty());
  EXPECT_FALSE(admit_under_fair_share(spent("halvorix-1"), map, key, reasons));
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_TRUE(reasons[0].starts_with("fair share: halvorix-1's job budget")) << reasons[0];
}

}  // namespace halvorix::daemon::install_compute_test
