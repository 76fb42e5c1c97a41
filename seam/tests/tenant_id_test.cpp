/*
 * Checks the rule for tenant ids, the two fixed ids, and how an id behaves inside a JSON record.
 * Owned is a small record whose Shape lets base::from_json and base::to_json handle it. Through it
 * the last test shows that a malformed id makes the whole record fail to read, with the same
 * message that parse_tenant_id gives.
 */
#include "seam/tenant_id.hpp"

#include <gtest/gtest.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"

namespace halvorix::seam::tenant_id_test {

struct Owned {
  TenantId tenant = install_tenant();
  std::string name;
};

}  // namespace halvorix::seam::tenant_id_test

template <>
struct halvorix::base::Shape<halvorix::seam::tenant_id_test::Owned> {
  using O = halvorix::seam::tenant_id_test::Owned;
  static constexpr std::string_view name = "Owned";
  static constexpr auto keys = KeyList{key("tenant", &O::tenant, must), key("name", &O::name)};
};

namespace halvorix::seam::tenant_id_test {

TEST(TenantId, AcceptsAndRefusesByTheRule) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The entries of 40 and 41 letters sit on either side of the length limit. Hyphens may stand
  // inside an id, even doubled, but not at either end.
  const Case cases[] = {
      {"a", true},
      {"7", true},
      {"acme", true},
      {"acme-corp", true},
      {"a--b", true},
      {std::string(40, 'x'), true},
      {"install", true},
      {"hub", true},
      {"", false},
      {"-", false},
      {"-acme", false},
      {"acme-", false},
      {std::string(41, 'x'), false},
      {"Acme", false},
      {"ac_me", false},
      {"ac.me", false},
      {"ac me", false},
      {"ac/me", false},
      {"caf\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    auto id = parse_tenant_id(c.text);
    EXPECT_EQ(id.has_value(), c.ok) << c.text;
    if (id) {
      // An accepted id keeps its text unchanged; capitals are refused, as "Acme" shows, rather
      // than lowered.
      EXPECT_EQ(id->str(), c.text);
    } else {
      EXPECT_EQ(id.error().to_string(),
                "`" + c.text + "` is not a tenant id (a-z, 0-9 and -, 1 to 40 long)");
    }
  }
}

TEST(TenantId, FixedIdsAndOrdering) {
  EXPECT_EQ(install_tenant().str(), "install");
  EXPECT_EQ(hub_tenant().str(), "hub");
  auto a = *tenant_id_from_string("a"), b = *tenant_id_from_string("b");
  EXPECT_LT(a, b);
  EXPECT_EQ(fmt::format("t/{}/", a), "t/a/");
}

TEST(TenantId, RecordsWithABadTenantDoNotRead) {
  auto good = base::from_json<Owned>(R"({"tenant":"acme","name":"x"})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->tenant.str(), "acme");
  EXPECT_EQ(base::to_json(*good), R"({"tenant":"acme","name":"x"})");
  // The second document also leaves out name, which is not marked must, and the error still has to
  // be the one about the tenant.
  for (auto bad : {R"({"tenant":"Acme","name":"x"})", R"({"tenant":"ac me"})"}) {
    auto r = base::from_json<Owned>(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().to_string().find("is not a tenant id (a-z, 0-9 and -, 1 to 40 long)"), std::string::npos)
        << r.error().to_string();
  }
}

}  // namespace halvorix::seam::tenant_id_test
