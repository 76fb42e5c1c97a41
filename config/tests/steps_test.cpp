/*
 * Tests how the steps that follow a landed change are read from YAML, checked, written back and
 * described as JSON schemas. Text goes through tree() and step_of() into read_landed_step, while
 * the release checks start from valid_release() and edit a fresh copy per case. Expected errors
 * are compared as whole strings, so rewording a message breaks a case here. The later part
 * compares the schemas with the key lists in the record shapes, so a key added to one but not the
 * other fails.
 */
#include "config/steps.hpp"

#include <gtest/gtest.h>

#include "base/yaml_read.hpp"

namespace steps_test {

using namespace halvorix::config;
using halvorix::Status;
using halvorix::base::YamlValue;

// Records bad YAML as a failure and carries on with an empty value. ASSERT_TRUE can't be used
// here, because it returns without a value and this function has to return one.
YamlValue tree(std::string_view text) {
  auto v = halvorix::base::yaml_value_from_text(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : YamlValue();
}

// Gives three outcomes to tell apart: an error for a refused payload, success holding nullopt for
// a value that isn't a step, and success holding a step. That is why the tests dereference twice.
halvorix::Result<std::optional<Step>> step_of(std::string_view text) { return read_landed_step(tree(text)); }

// Passes check_release_step as it stands, so a case's result comes from its own edit. It sets
// `run` and leaves `check` unset, which lets it pass even with no_checks as the lookup.
Release valid_release() {
  Release r;
  r.name = "halvorix";
  r.targets = {"x86_64-unknown-linux-gnu"};
  r.artifact = "target/$HALVORIX_TARGET/release/halvorix";
  r.key = "RELEASE_KEY";
  r.run = "make release";
  return r;
}

// A lookup that knows no check and refuses whatever it is asked for. Its message repeats both
// arguments, so a case can see what the caller passed: label `release check` and name `build`.
Status no_checks(std::string_view label, std::string_view name) {
  return halvorix::fail("`on.landed`: {} `{}` is not a check", label, name);
}

// A bare word, two kinds in one map, an unknown key, a list and an empty map are "not a step"
// rather than errors.
TEST(Steps, NotStepForms) {
  for (const char* text : {"build", "{release: {}, push: {}}", "{checks: [a]}", "[run]", "{}"}) {
    auto s = step_of(text);
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(*s, std::nullopt) << text;
  }
}

TEST(Steps, ReadsEachKind) {
  auto rel = step_of(
      "release: {name: hx, targets: [a-b-c], artifact: out/hx, key: K, check: build,\n"
      "          downloads: {url: 'https://r2.example/bucket', key: DL}}");
  // Both layers are tested before the double dereference below: the result may hold an error, and
  // a good result may still hold no step.
  ASSERT_TRUE(rel && *rel) << (rel ? "" : rel.error().to_string());
  const auto& r = std::get<Release>(**rel);
  // The text leaves out `series`, `deadline` and the downloads `region`, so these three values are
  // the defaults.
  EXPECT_EQ(r.series, "0.1");
  EXPECT_EQ(r.deadline, "60m");
  EXPECT_EQ(r.downloads->region, "auto");
  EXPECT_EQ(r.check, "build");
  // A YAML tag such as `!x` on the map doesn't stop it from being read as a step.
  EXPECT_EQ(**step_of("!x {run: build}"), Step{RunStep{"build"}});
  EXPECT_EQ(**step_of("notify: chat"), Step{NotifyStep{"chat"}});
  EXPECT_EQ(**step_of("deploy: {check: ship}"), (Step{Deploy{"ship", {}}}));
  EXPECT_EQ(**step_of("push: {to: stable}"), (Step{Push{"stable", std::nullopt}}));
  // The quotes matter: a bare 0.4 is a YAML float, which PayloadRefusals shows being refused where
  // a string is expected.
  EXPECT_EQ(std::get<Release>(**step_of("release: {name: a, targets: [t], artifact: f, key: K, series: '0.4'}")).series,
            "0.4");
}

// Once the single key names a step kind, a bad payload is an error and no longer "not a step". The
// message starts with that kind, and a key missing inside `downloads` is still reported under
// `release:` alone.
TEST(Steps, PayloadRefusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"release: {name: a, targets: [t], artifact: f, key: K, series: 0.4}",
       "release: invalid type: floating point `0.4`, expected a string"},
      {"release: {name: a, artifact: f, key: K}", "release: missing field `targets`"},
      {"release: {name: a, targets: [t], artifact: f, key: K, tag: v}",
       "release: unknown field `tag`, expected one of `name`, `targets`, `series`, `since`, `check`, `run`, "
       "`artifact`, `key`, `backend`, `deadline`, `downloads`"},
      {"release: build", "release: invalid type: string \"build\", expected struct Release"},
      {"push: {to: main, repo: 5}", "push: invalid type: integer `5`, expected a string"},
      {"deploy: {secrets: [A]}", "deploy: missing field `check`"},
      {"run: 5", "run: invalid type: integer `5`, expected a string"},
      {"notify: {hook: x}", "notify: invalid type: map, expected a string"},
      {"release: {name: a, targets: [t], artifact: f, key: K, downloads: {url: u}}",
       "release: missing field `key`"},
  };
  for (const auto& c : cases) {
    auto s = step_of(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().to_string(), c.error) << c.text;
  }
}

// Besides single faults, this pins the order of two checks: the "name" case also clears the
// targets and still expects the message about the name.
TEST(Steps, ReleaseChecks) {
  using Edit = void (*)(Release&);
  struct Case {
    const char* what;
    Edit edit;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {"valid", [](Release&) {}, nullptr},
      {"name", [](Release& r) { r.name = "a b"; r.targets.clear(); }, "release name `a b`: letters, digits, `-`, `_`, `.`"},
      {"no targets", [](Release& r) { r.targets.clear(); }, "release targets: one or more target triples"},
      {"bad target", [](Release& r) { r.targets = {"x y"}; }, "release targets: one or more target triples"},
      {"reserved key", [](Release& r) { r.key = "HALVORIX_KEY"; },
       "release key names the tenant secret holding the signing key"},
      {"empty key", [](Release& r) { r.key = ""; }, "release key names the tenant secret holding the signing key"},
      {"word key", [](Release& r) { r.key = "HALVORIXKEY"; }, nullptr},
      {"since upper hex", [](Release& r) { r.since = std::string(40, 'A'); }, nullptr},
      {"since 41", [](Release& r) { r.since = std::string(41, 'a'); },
       "release since `aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa` is not a full commit id (40 or 64 hex digits)"},
      {"since g", [](Release& r) { r.since = std::string(39, 'a') + "g"; },
       "release since `aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaag` is not a full commit id (40 or 64 hex digits)"},
      {"neither", [](Release& r) { r.run.reset(); }, "release: `run` builds it, or `check` names the check that does"},
      {"unknown check", [](Release& r) { r.check = "build"; }, "`on.landed`: release check `build` is not a check"},
      {"deadline", [](Release& r) { r.deadline = "90"; }, "deadline `90`: write it as 90s, 45m or 2h"},
      {"zero deadline", [](Release& r) { r.deadline = "0m"; }, "deadline `0m` is zero"},
      {"downloads", [](Release& r) { r.downloads = Downloads{"https://h/b/prefix/", "auto", "DL"}; }, nullptr},
      {"downloads slashes", [](Release& r) { r.downloads = Downloads{"https://h//b", "auto", "DL"}; }, nullptr},
      {"downloads no bucket", [](Release& r) { r.downloads = Downloads{"https://h//", "auto", "DL"}; },
       "release downloads url `https://h//` is not https://<host>/<bucket>"},
      {"downloads no slash", [](Release& r) { r.downloads = Downloads{"https://h", "auto", "DL"}; },
       "release downloads url `https://h` is not https://<host>/<bucket>"},
      {"downloads no host", [](Release& r) { r.downloads = Downloads{"https:///b", "auto", "DL"}; },
       "release downloads url `https:///b` is not https://<host>/<bucket>"},
      {"downloads http", [](Release& r) { r.downloads = Downloads{"http://h/b", "auto", "DL"}; },
       "release downloads url `http://h/b` is not https://<host>/<bucket>"},
      {"downloads key", [](Release& r) { r.downloads = Downloads{"https://h/b", "auto", "HALVORIX_"}; },
       "release downloads key names the tenant secret holding the bucket's key"},
  };
  for (const auto& c : cases) {
    // A new release per case keeps one edit from leaking into the next.
    Release r = valid_release();
    c.edit(r);
    auto st = check_release_step(r, no_checks);
    if (!c.error) {
      // GoogleTest evaluates the streamed text only on failure, so error() is reached only when
      // `st` holds one.
      EXPECT_TRUE(st) << c.what << ": " << st.error().to_string();
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().message(), c.error) << c.what;
    }
  }
  // A leading plus sign and leading zeros are accepted in a part of the series.
  for (const char* series : {"1", "0.4", "+1.2", "007"}) {
    Release r = valid_release();
    r.series = series;
    EXPECT_TRUE(check_release_step(r, no_checks)) << series;
  }
  // Empty parts, letters, a minus sign and a plus without digits are refused. 18446744073709551616
  // is 2^64, one more than an unsigned 64-bit number can hold.
  for (const char* series : {"", "1.", ".1", "1..2", "a.1", "-1", "18446744073709551616", "+"}) {
    Release r = valid_release();
    r.series = series;
    auto st = check_release_step(r, no_checks);
    ASSERT_FALSE(st) << series;
    EXPECT_EQ(st.error().message(), fmt::format("release series `{}` is not like 1 or 0.4", series));
  }
}

// A tag counts only if it is `v`, the series, a dot and then digits to the end. With series `1`,
// `v1.05` gives 5, while `v1.5.1` has a part too many and `v10.1` has no dot right after the
// series. A plus sign, allowed in a series, is refused here.
TEST(Steps, TagNumbersAndBuildScript) {
  Release r = valid_release();
  r.series = "1";
  EXPECT_EQ(release_tag_number(r, "v1.0"), 0u);
  EXPECT_EQ(release_tag_number(r, "v1.05"), 5u);
  for (const char* tag : {"v1.5.1", "v10.1", "1.3", "v1.", "v1.3-rc1", "v1.+3"})
    EXPECT_EQ(release_tag_number(r, tag), std::nullopt) << tag;
  r.series = "0.1";
  EXPECT_EQ(release_tag_number(r, "v0.1.007"), 7u);
  // A number too large for 64 bits gives no number instead of wrapping around to 0.
  EXPECT_EQ(release_tag_number(r, "v0.1.18446744073709551616"), std::nullopt);
  // The series has to match as a whole: `v0.10.3` begins with `v0.1`, but belongs to series 0.10.
  EXPECT_EQ(release_tag_number(r, "v0.10.3"), std::nullopt);

  auto script_of = [](std::string_view check) -> std::optional<std::string> {
    if (check == "build") return std::string("make deps\ncargo build");
    return std::nullopt;
  };
  r.check = "build";
  // Both `run` and `check` are set at this point, and `run` wins. The check's script is used only
  // after `run` is reset.
  EXPECT_EQ(release_build_script(r, script_of), "make release");
  r.run.reset();
  EXPECT_EQ(release_build_script(r, script_of), "make deps\ncargo build");
  r.check = "other";
  EXPECT_EQ(release_build_script(r, script_of), std::nullopt);
}

// Unset values such as `since` are written as null, so the ten keys are there in any case.
// `downloads` is the exception: it is left out when unset and becomes the eleventh key when set.
TEST(Steps, WrittenForm) {
  Release r = valid_release();
  YamlValue w = write_release(r);
  ASSERT_EQ(w.size(), 10u);
  const char* keys[] = {"name", "targets", "series", "since", "check", "run", "artifact", "key", "backend", "deadline"};
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(w.key(i).str(), keys[i]);
  EXPECT_TRUE(w.find("since")->is_null());
  r.downloads = Downloads{"https://h/b", "auto", "DL"};
  EXPECT_EQ(write_release(r).size(), 11u);
  EXPECT_TRUE(write_push(Push{"stable", std::nullopt}).find("repo")->is_null());
  // A written step reads back to the same step.
  for (const Step& s : {Step{r}, Step{Push{"stable", "o/r"}}, Step{RunStep{"build"}}, Step{Deploy{"ship", {"TOKEN"}}},
                        Step{NotifyStep{"chat"}}}) {
    // `r` still has null `since` and `check` in its written form, so this also shows that the
    // reader takes null as unset.
    auto back = read_landed_step(write_step(s));
    ASSERT_TRUE(back && *back) << step_kind(s);
    EXPECT_EQ(**back, s);
  }
  EXPECT_EQ(halvorix::base::yaml_text(write_step(Step{Push{"stable", std::nullopt}})), "push:\n  to: stable\n  repo: null\n");
}

}  // namespace steps_test

#include <nlohmann/json.hpp>

#include "config/alone.hpp"

namespace steps_test {

// The names of a record's keys, in declared order.
template <class T>
std::vector<std::string> shape_keys() {
  std::vector<std::string> names;
  halvorix::base::for_each_key<T>([&](const auto& k) { names.emplace_back(k.name); });
  return names;
}

// Holds a schema definition against the record's shape: the same property names, no additional
// properties, and the same required keys.
template <class T>
void expect_schema_fits(const nlohmann::json& def) {
  std::vector<std::string> props;
  for (auto it = def.at("properties").begin(); it != def.at("properties").end(); ++it) props.push_back(it.key());
  std::vector<std::string> keys = shape_keys<T>();
  // nlohmann::json keeps object keys sorted by default, so the declared names are sorted before
  // comparing.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(props, keys) << halvorix::base::Shape<T>::name;
  EXPECT_FALSE(def.at("additionalProperties").get<bool>());
  std::vector<std::string> required;
  halvorix::base::for_each_key<T>([&](const auto& k) {
    if (k.rule.required) required.emplace_back(k.name);
  });
  // Arrays compare in order, so `required` has to follow the declared order. A definition without
  // that entry counts as an empty list, which fits a record with no required keys.
  EXPECT_EQ(def.value("required", nlohmann::json::array()), nlohmann::json(required))
      << halvorix::base::Shape<T>::name;
}

TEST(Steps, SchemaDefinitionsFitTheRecords) {
  expect_schema_fits<Release>(release_schema());
  expect_schema_fits<Downloads>(downloads_schema());
  expect_schema_fits<Deploy>(deploy_schema());
  expect_schema_fits<Push>(push_schema());
  expect_schema_fits<Alone>(alone_schema());
  // Kept in a named variable because `alts` below is a reference into it.
  const nlohmann::json step = step_schema();
  const auto& alts = step.at("oneOf");
  ASSERT_EQ(alts.size(), 5u);
  // An alternative requires exactly one key, the step's kind, and must also describe that key
  // among its properties.
  for (size_t i = 0; i < alts.size(); ++i) {
    const auto& required = alts[i].at("required");
    ASSERT_EQ(required.size(), 1u);
    EXPECT_TRUE(alts[i].at("properties").contains(required[0].get<std::string>()));
  }
  EXPECT_EQ(alts[0].at("properties").at("release").at("$ref"), "#/$defs/Release");
  EXPECT_EQ(alts[4].at("required")[0], "notify");
}

}  // namespace steps_test
