/*
 * Reduces a job to a few coarse classes, so that similar jobs fall together, and joins them with a
 * machine into a key or a label. The command is first split into lowercase words; the kind and
 * family are then looked up in them, while the lock files give the input class and can stand in
 * for a missing family. The lookups take the first rule that matches, so the order of the rules is
 * part of the result. Changing a rule, a threshold or the key's layout changes which jobs share a
 * key.
 */
#include "brain/describe.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <cmath>

#include <fmt/format.h>

#include "brain/record_form.hpp"

namespace halvorix::brain {

namespace detail_describe {

using Words = std::span<const std::string>;

// Compares whole words, so "go" does not match "cargo". The words come lowercased from
// command_words, so an entry with a capital in a word list could not match.
bool any_of(Words words, std::initializer_list<std::string_view> list) {
  for (const std::string& w : words)
    for (std::string_view x : list)
      if (w == x) return true;
  return false;
}

// An initializer_list does not own its elements. They last as long as the static table because the
// table is initialised in place; a rule built elsewhere and copied in could point at elements
// already gone.
struct FamilyRule {
  Family family;
  std::initializer_list<std::string_view> words;
  std::initializer_list<std::string_view> files;
};

const std::array<FamilyRule, 7>& family_rules() {
  // An earlier rule wins whatever the order in the command: "make && cargo test" is rust, not
  // native. File names are matched with their case, unlike words.
  static const std::array<FamilyRule, 7> rules{{
      {Family::rust, {"nextest", "rustup", "clippy", "cargo", "rustc"}, {"Cargo.lock", "Cargo.toml"}},
      {Family::go, {"golangci-lint", "gofmt", "go"}, {"go.sum", "go.mod"}},
      {Family::node,
       {"vitest", "yarn", "pnpm", "node", "jest", "npm", "npx", "bun", "tsc"},
       {"pnpm-lock.yaml", "package-lock.json", "yarn.lock", "package.json"}},
      {Family::python,
       {"uv", "pip", "tox", "ruff", "python3", "python", "pytest", "poetry"},
       {"pyproject.toml", "requirements.txt", "uv.lock", "poetry.lock"}},
      {Family::jvm, {"mvn", "java", "javac", "gradle", "gradlew"}, {"build.gradle.kts", "build.gradle", "pom.xml"}},
      {Family::ruby, {"rake", "ruby", "rspec", "bundle"}, {"Gemfile.lock"}},
      {Family::native, {"gcc", "cmake", "clang", "ctest", "make"}, {"Makefile", "CMakeLists.txt"}},
  }};
  return rules;
}

// Upper bounds are exclusive: 65535 bytes give 1, 65536 give 2 and 1048576 give 3.
uint8_t input_class(uint64_t bytes) {
  if (bytes == 0) return 0;
  if (bytes < 65536) return 1;
  if (bytes < 1048576) return 2;
  return 3;
}

}  // namespace detail_describe

std::vector<std::string> command_words(std::string_view command) {
  std::vector<std::string> words;
  std::string cur;
  for (char ch : command) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Dashes stay in a word so that "golangci-lint" remains whole, but flags keep theirs too:
    // "--release" does not match "release". Everything else separates, so "./gradlew Test" gives
    // "gradlew" and "test".
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (keep) {
      cur.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
    } else if (!cur.empty()) {
      words.push_back(std::move(cur));
      // A moved-from string has unspecified content, so it is cleared before the next word starts.
      cur.clear();
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

Kind command_kind(std::span<const std::string> words) {
  using detail_describe::any_of;
  // The kinds are tried in order, so "cargo build && cargo test" is a test. Writing i + 1 < size()
  // keeps an empty list from wrapping below zero.
  for (size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == "docker" && words[i + 1] == "build") return Kind::image;
  if (any_of(words, {"buildx"})) return Kind::image;
  if (any_of(words, {"tox", "test", "jest", "rspec", "ctest", "pytest", "vitest", "nextest"})) return Kind::test;
  if (any_of(words, {"wheel", "package", "publish", "release", "dist"})) return Kind::package;
  if (any_of(words, {"fmt", "gofmt", "black", "format", "rustfmt", "prettier"})) return Kind::fmt;
  if (any_of(words, {"vet", "lint", "ruff", "deny", "mypy", "audit", "clippy", "eslint", "flake8", "shellcheck",
                     "golangci-lint"}))
    return Kind::lint;
  if (any_of(words, {"tsc", "doc", "make", "build", "check", "cmake", "compile"})) return Kind::build;
  return Kind::other;
}

uint8_t secs_class(double seconds) {
  // Also turns NaN into 1, hence class 0.
  if (!(seconds >= 1)) seconds = 1;
  // Classes are powers of two: 60 seconds has a log of about 5.9 and gives 6, 100 gives 7. From
  // about 11600 seconds up, all runs share class 14.
  const double r = std::round(std::log2(seconds));
  return static_cast<uint8_t>(std::clamp(r, 0.0, 14.0));
}

Description describe_check(std::string_view command, double seconds) {
  const std::vector<std::string> words = command_words(command);
  // The family stays other even for "cargo test", which describe_job would call rust, so the two
  // descriptions of one command can differ.
  return Description{command_kind(words), Family::other, 0, secs_class(seconds)};
}

Description describe_job(std::string_view script, std::span<const LockFile> lockfiles, double seconds) {
  const std::vector<std::string> words = command_words(script);
  Description d{command_kind(words), Family::other, 0, secs_class(seconds)};
  bool found = false;
  for (const auto& rule : detail_describe::family_rules()) {
    if (detail_describe::any_of(words, rule.words)) {
      d.family = rule.family;
      found = true;
      break;
    }
  }
  // Files count only when no word named a family: "npm test" beside a Cargo.lock is node.
  if (!found) {
    for (const auto& rule : detail_describe::family_rules()) {
      const bool has = std::any_of(lockfiles.begin(), lockfiles.end(), [&](const LockFile& f) {
        return std::find(rule.files.begin(), rule.files.end(), f.name) != rule.files.end();
      });
      if (has) {
        d.family = rule.family;
        break;
      }
    }
  }
  // Sums every file listed, including those no family rule knows.
  uint64_t total = 0;
  for (const LockFile& f : lockfiles) total += f.bytes;
  d.input = detail_describe::input_class(total);
  return d;
}

uint8_t size_vcpus(Size s) {
  switch (s) {
    case Size::small: return 2;
    case Size::medium: return 4;
    case Size::large: return 8;
    case Size::xlarge: return 16;
    // The same count as large, so a key cannot tell these two sizes apart.
    case Size::gpu: return 8;
  }
  return 0;
}

JobOnMachine job_on_machine(const Description& d, Size size, bool ephemeral, bool warm) {
  return JobOnMachine{static_cast<uint8_t>(ephemeral ? 1 : 0), static_cast<uint8_t>(warm ? 1 : 0), d,
                      size_vcpus(size)};
}

// For a 20000-byte lock file, 60 seconds and a warm, lasting medium machine, the key ends in
// ".i1.s6.v4.e0.w1".
std::string job_on_machine_key(const JobOnMachine& j) {
  // "<kind>.<family>.i<input>.s<secs>.v<vcpus>.e<ephemeral>.w<warm>", put
  // together by hand: a place guess makes one for every offer.
  std::string out;
  out.reserve(40);
  out.append(base::to_word(j.desc.kind));
  out.push_back('.');
  out.append(base::to_word(j.desc.family));
  for (const auto& [tag, n] : {std::pair{'i', j.desc.input}, std::pair{'s', j.desc.secs}, std::pair{'v', j.vcpus},
                              std::pair{'e', j.ephemeral}, std::pair{'w', j.warm}}) {
    char digits[4];
    const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned>(n)).ptr;
    out.push_back('.');
    out.push_back(tag);
    out.append(digits, end);
  }
  return out;
}

// Leaves out input, seconds and ephemeral, so different keys can share a label; it cannot serve as
// an identity.
std::string job_on_machine_label(const JobOnMachine& j) {
  return fmt::format("{} {} on {} vCPU{}", base::to_word(j.desc.family), base::to_word(j.desc.kind), j.vcpus,
                     j.warm == 1 ? " warm" : "");
}

Result<Description> read_description(const nlohmann::json& v) { return form::read_value_of<Description>(v); }

nlohmann::json description_to_value(const Description& d) { return form::to_value(d); }

}  // namespace halvorix::brain
