/*
 * Checks which strings pass as store keys, and that a tenant's view of a store works only on keys
 * under that tenant's root. The key rule is tested as a table of strings. The tenant tests lay
 * TenantStore views over a shared MemStore, act through the store_ functions, and then look into
 * the MemStore to see which full keys arrived, or that none did.
 */
#include <gtest/gtest.h>

#include <map>

#include "seam/store.hpp"

namespace halvorix::seam::store_key_test {

TEST(StoreKey, CheckTable) {
  struct Case {
    std::string key;
    bool ok;
  };
  // Dots are refused where they fill a whole segment between slashes, so ".." and "a/../b" fail
  // while "..a" and "a..b" pass.
  const Case cases[] = {
      {"a", true},         {"a/b.json", true}, {"A-_.z/0", true}, {"..a", true},
      {"a..b", true},      {"", false},        {"/a", false},     {"a/", false},
      {"a//b", false},     {"./a", false},     {"a/../b", false}, {"..", false},
      {"a b", false},      {"a\\b", false},    {"caf\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    auto r = check_store_key(c.key);
    EXPECT_EQ(r.has_value(), c.ok) << c.key;
    if (!r) {
      EXPECT_EQ(r.error().to_string(), "`" + c.key + "` is not a store key");
    }
  }
}

// A store kept in memory, to watch what the tenant view hands on.
class MemStore : public Store {
 public:
  std::map<std::string, std::string> files;
  // Each method puts its key or prefix here before doing its work, so an empty list proves that no
  // call came through.
  std::vector<std::string> calls;

  Result<std::optional<Bytes>> read(std::string_view key) override {
    calls.push_back(std::string(key));
    auto it = files.find(std::string(key));
    if (it == files.end()) return std::optional<Bytes>{};
    return std::optional<Bytes>(it->second);
  }
  Status write(std::string_view key, std::string_view bytes) override {
    calls.push_back(std::string(key));
    files[std::string(key)] = std::string(bytes);
    return ok();
  }
  Status append(std::string_view key, std::string_view line) override {
    calls.push_back(std::string(key));
    files[std::string(key)] += std::string(line) + "\n";
    return ok();
  }
  Result<std::vector<std::string>> list(std::string_view prefix) override {
    calls.push_back(std::string(prefix));
    std::vector<std::string> out;
    std::string dir = std::string(prefix);
    // The closing slash keeps the match to whole folder names: "t/acme/x" becomes "t/acme/x/",
    // which a key such as "t/acme/xy" does not start with.
    if (!dir.ends_with('/')) dir += '/';
    for (auto& [k, v] : files)
      if (k.starts_with(dir)) out.push_back(k);
    return out;
  }
  Status remove(std::string_view key) override {
    calls.push_back(std::string(key));
    files.erase(std::string(key));
    return ok();
  }
  Result<bool> exists(std::string_view key) override {
    calls.push_back(std::string(key));
    return files.count(std::string(key)) > 0;
  }
};

TEST(TenantStore, KeysLiveUnderTheTenantRoot) {
  auto mem = std::make_shared<MemStore>();
  TenantStore acme{*parse_tenant_id("acme"), mem};
  TenantStore other{*parse_tenant_id("other"), mem};

  ASSERT_TRUE(store_write(acme, "k", "v"));
  ASSERT_TRUE(store_append(acme, "x/log.jsonl", "1"));
  ASSERT_TRUE(store_write(other, "x/secret", "s"));
  EXPECT_EQ(mem->files.at("t/acme/k"), "v");
  EXPECT_EQ(mem->files.at("t/acme/x/log.jsonl"), "1\n");

  // Listed keys come back without the "t/acme/" root, and the other tenant's "x/secret" is not
  // among them although both views share one map.
  EXPECT_EQ(*store_list(acme, ""), (std::vector<std::string>{"k", "x/log.jsonl"}));
  EXPECT_EQ(*store_list(acme, "x"), std::vector<std::string>{"x/log.jsonl"});
  EXPECT_EQ(*store_list(acme, "x//"), std::vector<std::string>{"x/log.jsonl"});
  EXPECT_EQ(*store_read(acme, "k"), std::optional<Bytes>("v"));
  // A missing key is a success that holds nullopt, not an error.
  EXPECT_EQ(*store_read(acme, "never"), std::nullopt);
  EXPECT_EQ(*store_exists(acme, "never"), false);
  EXPECT_TRUE(store_remove(acme, "never"));
}

TEST(TenantStore, RefusedKeysNeverReachTheStore) {
  auto mem = std::make_shared<MemStore>();
  TenantStore acme{*parse_tenant_id("acme"), mem};
  EXPECT_EQ(store_read(acme, "../other/x").error().to_string(), "`../other/x` is not a store key");
  EXPECT_EQ(store_write(acme, "a/", "v").error().to_string(), "`a/` is not a store key");
  // The error names the prefix after its trailing slashes are dropped, so "/" is reported as an
  // empty key and "a/../b/" without its last slash.
  EXPECT_EQ(store_list(acme, "/").error().to_string(), "`` is not a store key");
  EXPECT_EQ(store_list(acme, "a/../b/").error().to_string(), "`a/../b` is not a store key");
  // This tests the Result, not the bool inside it: a refused key is an error, while a valid key
  // that is missing gives a success holding false.
  EXPECT_FALSE(store_exists(acme, ""));
  EXPECT_FALSE(store_remove(acme, "a b"));
  EXPECT_FALSE(store_append(acme, "./x", "1"));
  EXPECT_TRUE(mem->calls.empty());
}

}  // namespace halvorix::seam::store_key_test
