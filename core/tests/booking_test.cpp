/*
 * Checks how a Booking is turned into JSON and read back. The writers give compact text, pretty
 * text and a key-sorted value, and the readers must take those as well as a positional array.
 * plain() supplies the common starting value: one test compares its text byte for byte, and others
 * patch that text and parse the result to see what reads and which message refuses the rest. The
 * patches search for literal pieces of the written text, so key order, spelling and the values in
 * plain() are tied to them.
 */
#include "core/booking.hpp"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_value.hpp"
#include "base/json_write.hpp"

namespace halvorix::core::booking_test {

// Fields not set here keep their defaults, which the first test shows as empty strings, nulls and
// false flags. A value changed here must also change in that expected text and in the patches that
// look for pieces such as "size":"large".
Booking plain() {
  Booking b;
  b.tenant = "acme";
  b.repo = "o/r";
  b.move = "feature";
  b.check = "test";
  b.to = "main";
  b.key = "k1";
  b.target = "main";
  b.engine = "1.0 j10 g1";
  b.config = "cfg";
  b.backend = "local";
  b.owner = BackendOwner::platform;
  b.size = SizeClass::large;
  b.rate = 4000;
  b.min_billed_secs = 60;
  b.started = 100;
  b.history = true;
  return b;
}

// Reads with the streaming reader because the test needs the keys as written: nlohmann::json would
// sort them and merge duplicates, hiding both the order and the real count.
std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> out;
  base::JsonIn in(text, false);
  EXPECT_TRUE(in.read_object("a map", [&](std::string_view k) -> Status {
    out.emplace_back(k);
    // Steps over the whole value, nested objects included, so only top-level keys are collected
    // and the keys inside `placed` or `build` do not raise the count.
    return in.skip_value();
  }));
  return out;
}

TEST(Booking, PlainBookingWritesTwentyFourKeys) {
  std::string text = write_booking(plain());
  // An exact comparison, so key order counts too. The field `move` is written as `move_`, and
  // `placed` and `price_ceiling` appear as null when unset.
  EXPECT_EQ(text,
            R"({"tenant":"acme","repo":"o/r","move_":"feature","check":"test","to":"main","key":"k1",)"
            R"("content":"","target":"main","commit":"","engine":"1.0 j10 g1","config":"cfg","backend":"local",)"
            R"("owner":"platform","size":"large","rate":4000,"min_billed_secs":60,"placed":null,)"
            R"("price_ceiling":null,"started":100,"history":true,"suite":false,"ephemeral":false,)"
            R"("rejudge":false,"head":""})");
  // The other 11 of the 35 keys (declared, requires_, env, build, queued, admitted, limit,
  // aliases, tree, ran_on, caches) are left out while empty or unset: 24 + 11 = 35.
  EXPECT_EQ(keys_of(text).size(), 24u);
  EXPECT_EQ(parse_booking(text).value(), plain());
}

TEST(Booking, EveryFieldRoundTripsInBothForms) {
  // Starts from plain() and fills the 11 fields it leaves out, so that all 35 keys are written and
  // compared.
  Booking b = plain();
  b.placed = Placement{"local", "cheapest", {{"local", Quote{1.5, 10, true, 2, ""}}}, std::nullopt};
  b.price_ceiling = 9;
  b.ephemeral = true;
  b.declared = {"out/"};
  b.requires_ = {"docker"};
  b.env = "linux";
  // Filled by position: the `false` in the thirteenth place is `unsaved`, the key looked for in
  // the text below.
  b.build = BuildCache{"cargo", "s", "hit", std::nullopt, 1, 2, 3, 4, std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt, false, std::nullopt};
  b.rejudge = true;
  b.queued = 1;
  b.admitted = 2;
  b.limit = 600;
  b.aliases = {"t"};
  b.head = "abc";
  b.tree = TreeKind::prefix;
  b.ran_on = nlohmann::json{{"host", "h1"}, {"slot", 2}};
  b.caches = {DirUse{"cargo", "target", "warm", std::nullopt, 0}};
  std::string text = write_booking(b);
  EXPECT_EQ(keys_of(text).size(), 35u);
  EXPECT_NE(text.find(R"("unsaved":false)"), std::string::npos);  // false is a value, not an absence
  EXPECT_EQ(parse_booking(text).value(), b);
  EXPECT_EQ(parse_booking(base::to_json_pretty(b)).value(), b);

  // Goes through nlohmann::json, which keeps object keys sorted, so the last parse shows that
  // reading does not depend on the order write_booking uses.
  nlohmann::json v = booking_value(b);
  std::string sorted = base::json_compact(v);
  auto order = keys_of(sorted);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(order.size(), 35u);
  EXPECT_EQ(parse_booking(sorted).value(), b);
}

TEST(Booking, ReadingRules) {
  std::string text = write_booking(plain());
  // Patches a copy, leaving `text` whole for the next case. `from` must occur in the text:
  // otherwise find gives npos and std::string::replace throws.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    std::string text;
    std::string error;  // "" reads
  };
  // A key named `move` does not stand in for `move_`; it is skipped as unknown, which is why the
  // third case reads although it also loses `to`. The last entry holds the shortest accepted
  // object and is used again by index below, so new cases must not shift it.
  const Case cases[] = {
      {replace(R"("move_":"feature",)", ""), "missing field `move_`"},
      {replace(R"("move_":"feature")", R"("move":"feature")"), "missing field `move_`"},
      {replace(R"("to":"main",)", R"("move":"x",)"), ""},
      {replace(R"("tenant":"acme")", R"("tenant":"acme","tenant":"acme")"), "duplicate field `tenant`"},
      {replace(R"("size":"large")", R"("size":"XLARGE")"), "unknown variant `XLARGE`"},
      {replace(R"("owner":"platform")", R"("owner":"me")"), "unknown variant `me`, expected `tenant` or `platform`"},
      {replace(R"(,"head":"")", R"(,"tree":"trunk")"), "unknown variant `trunk`"},
      {replace(R"("placed":null)", R"("placed":{"picked":"a"})"), "missing field `because`"},
      {R"({"tenant":"acme","repo":"o/r","move_":"m","check":"c","key":"k","target":"t","engine":"e",)"
       R"("config":"c","backend":"b","owner":"tenant","size":"small","rate":0,"min_billed_secs":0,)"
       R"("started":0,"history":false,"suite":false})",
       ""},
  };
  for (const auto& c : cases) {
    auto r = parse_booking(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << "\n" << r.error().to_string();
    } else {
      // Ends the test on a value that should have been refused, so error() is not asked of a
      // success on the next line.
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    }
  }
  // Index 8 is the last case. Keys absent from the object come back as unset optionals or empty
  // strings and lists, with no error.
  auto least = parse_booking(cases[8].text).value();
  EXPECT_FALSE(least.placed);
  EXPECT_FALSE(least.price_ceiling);
  EXPECT_TRUE(least.to.empty() && least.head.empty() && least.caches.empty());
}

// The tenant is checked as a tenant id, and the array form must carry
// `placed` and `price_ceiling` (null for none).
TEST(Booking, TenantIdAndArrayLengths) {
  const std::string tenant_text = " is not a tenant id (a-z, 0-9 and -, 1 to 40 long)";
  auto with_tenant = [](std::string_view t) {
    std::string text = write_booking(plain());
    // The 6 covers acme and its two quotes. The new value goes in unescaped, so it must not hold
    // quotes or backslashes.
    text.replace(text.find("\"acme\""), 6, "\"" + std::string(t) + "\"");
    return text;
  };
  // Elements stand in the order write_booking uses, ending at `suite`. The two nulls at indexes 16
  // and 17 are `placed` and `price_ceiling`; the 14 elements after `suite` may be left off.
  const std::string first21 =
      R"("acme","o/r","m","c","main","k","","t","","e","cfg","b","tenant","small",0,0,null,null,0,false,false)";
  struct Case {
    std::string text;
    std::string error;  // the whole message before " at line"; "" reads
  };
  // In the length errors the number is the index of the first element that may not be missing, not
  // the count given. Four elements report 5, because `to` at index 4 may be absent but `key` at
  // index 5 may not. For tenants, 40 characters read and 41 do not, and a dash at either end is
  // refused. substr(7) drops "acme" with its quotes and comma.
  const Case cases[] = {
      {with_tenant("Team"), "`Team`" + tenant_text},
      {with_tenant("-a"), "`-a`" + tenant_text},
      {with_tenant("a-"), "`a-`" + tenant_text},
      {with_tenant(""), "``" + tenant_text},
      {with_tenant(std::string(41, 'a')), "`" + std::string(41, 'a') + "`" + tenant_text},
      {with_tenant("a-1"), ""},
      {with_tenant(std::string(40, 'a')), ""},
      {"[" + first21 + "]", ""},
      {R"(["Acme",)" + first21.substr(7) + "]", "`Acme`" + tenant_text},
      {R"(["acme","o/r","m","c","main","k","","t","","e","cfg","b","tenant","small",0,0])",
       "invalid length 16, expected struct Booking with 35 elements"},
      {R"(["acme","o/r","m","c","main","k","","t","","e","cfg","b","tenant","small",0,0,null])",
       "invalid length 17, expected struct Booking with 35 elements"},
      {R"(["acme","o/r","m","c"])", "invalid length 5, expected struct Booking with 35 elements"},
      {R"({"tenant":"acme","repo":"o/r","move_":"m","check":"c","key":"k","target":"t","engine":"e",)"
       R"("config":"c","backend":"b","owner":"tenant","size":"small","rate":0,"min_billed_secs":0,)"
       R"("started":0,"history":false,"suite":false,"price_ceiling":2.5})",
       "invalid type: floating point `2.5`, expected u64"},
  };
  for (const auto& c : cases) {
    auto r = base::from_json_bytes<Booking>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << "\n" << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.text;
      // Matching up to the column pins the whole message while leaving the position open.
      EXPECT_TRUE(r.error().to_string().starts_with(c.error + " at line 1 column ")) << r.error().to_string();
    }
  }
  // The refusal stands just after the tenant's closing quote.
  EXPECT_EQ(parse_booking(R"({"tenant":"a_b","repo":"o/r"})").error().to_string(),
            "`a_b`" + tenant_text + " at line 1 column 15");
  auto least = base::from_json_bytes<Booking>("[" + first21 + "]").value();
  EXPECT_FALSE(least.placed || least.price_ceiling || least.env || least.tree);
  EXPECT_EQ(least.tenant, "acme");
}

TEST(Booking, PlacementAndQuoteForms) {
  // JSON has no NaN, so `secs` becomes null, while the empty last member gets no key at all.
  Quote q{std::nan(""), 5, false, 0, ""};
  EXPECT_EQ(base::to_json(q), R"({"secs":null,"cost":5,"available":false,"booked":0})");
  Placement p{"a", "b", {}, std::nullopt};
  EXPECT_EQ(base::json_compact(base::to_json_value(p)), R"({"because":"b","picked":"a","quotes":{}})");
  // Here `unsaved` is unset and its key must vanish, unlike the explicit false in the round trip
  // above.
  BuildCache unsaved{"t", "s", "miss", std::nullopt, 0, 0, 0, 0, std::nullopt, std::nullopt,
                     std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(base::to_json(unsaved).find("unsaved"), std::string::npos);
}

}  // namespace halvorix::core::booking_test
