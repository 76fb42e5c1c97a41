// Check descriptions, jobs on machines, and their key and label texts.

#include <gtest/gtest.h>

#include "brain/describe.hpp"

namespace halvorix::brain {
namespace {

// Checks how a command line and its lock files become a small description, and how that
// description and a machine become key and label texts. Words of the command decide the kind and
// family, lock files can supply the family and an input class, and seconds fall into coarse
// classes.
struct DescribeCase {
  std::string command;
  std::vector<LockFile> files;
  Kind kind;
  Family family;
  uint8_t input;
};

TEST(Describe, KindsFamiliesAndInputs) {
  // File sizes are summed before classing: 65535 + 1 reaches 65536 and class 2. Cargo.lock wins
  // over an earlier package.json, and file names are case-sensitive, so cargo.lock gives no
  // family.
  const std::vector<DescribeCase> cases{
      {"", {}, Kind::other, Family::other, 0},
      {"docker buildx build .", {}, Kind::image, Family::other, 0},
      // "--build" is one word: '-' joins words.
      {"docker run --build", {}, Kind::other, Family::other, 0},
      {"docker run build", {}, Kind::build, Family::other, 0},
      {"DOCKER   Build -t x .", {}, Kind::image, Family::other, 0},
      {"npm test", {}, Kind::test, Family::node, 0},
      {"python -m pytest", {}, Kind::test, Family::python, 0},
      {"go vet ./...", {}, Kind::lint, Family::go, 0},
      {"cargo clippy --tests", {}, Kind::lint, Family::rust, 0},
      {"make test", {}, Kind::test, Family::native, 0},
      {"./ci.sh", {{"package.json", 10}, {"Cargo.lock", 1}}, Kind::other, Family::rust, 1},
      {"./ci.sh", {{"Cargo.lock", 65535}, {"x", 1}}, Kind::other, Family::rust, 2},
      {"./ci.sh", {{"cargo.lock", 1048576}}, Kind::other, Family::other, 3},
      {"golangci-lint run", {}, Kind::lint, Family::go, 0},
      {"tests only", {}, Kind::other, Family::other, 0},
  };
  for (const DescribeCase& c : cases) {
    const Description d = describe_job(c.command, c.files, 60);
    EXPECT_EQ(d.kind, c.kind) << c.command;
    EXPECT_EQ(d.family, c.family) << c.command;
    EXPECT_EQ(d.input, c.input) << c.command;
  }
  EXPECT_EQ(command_words("Cargo test --package=a_b/x.y \"q\""),
            (std::vector<std::string>{"cargo", "test", "--package", "a_b", "x", "y", "q"}));
}

TEST(Describe, SecondsClasses) {
  // The class is the base-2 logarithm rounded to nearest and kept within 0 to 14: 90 gives 6.49
  // and class 6, 91 gives 6.51 and class 7, and 86400 gives 16.4, held at 14.
  const std::vector<std::pair<double, uint8_t>> cases{{0, 0},  {0.5, 0}, {std::nan(""), 0}, {1, 0},
                                                      {60, 6}, {90, 6},  {91, 7},           {86400, 14}};
  for (const auto& [s, want] : cases) EXPECT_EQ(describe_check("make", s).secs, want) << s;
  // The same words in a check's name do not set a family.
  EXPECT_EQ(describe_check("cargo build", 10).family, Family::other);
}

TEST(Describe, JobOnMachineTexts) {
  const Description d{Kind::build, Family::rust, 2, 9};
  const JobOnMachine j = job_on_machine(d, Size::large, false, true);
  EXPECT_EQ(job_on_machine_key(j), "build.rust.i2.s9.v8.e0.w1");
  EXPECT_EQ(job_on_machine_label(j), "rust build on 8 vCPU warm");
  // The first flag appears in the key, as e0 above, but leaves no trace in the label.
  EXPECT_EQ(job_on_machine_label(job_on_machine(d, Size::small, true, false)), "rust build on 2 vCPU");
  EXPECT_EQ(size_vcpus(Size::xlarge), 16);
  EXPECT_EQ(size_vcpus(Size::gpu), 8);
  // A value outside the enum yields 0.
  EXPECT_EQ(size_vcpus(static_cast<Size>(9)), 0);
}

}  // namespace
}  // namespace halvorix::brain
