#pragma once
// A check job's small description: what kind of work its command does, its
// language family, the size class of its dependency files and its expected
// length in powers of two of seconds; and the job on one kind of machine,
// with its key and label texts. The Bayesian model pools what it learns of
// unfamiliar checks by these.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.hpp"
#include "brain/decision.hpp"

namespace halvorix::brain {

enum class Kind : uint8_t { fmt = 0, lint = 1, test = 2, build = 3, package = 4, image = 5, other = 6 };
enum class Family : uint8_t { rust = 0, go = 1, node = 2, python = 3, jvm = 4, ruby = 5, native = 6, other = 7 };

struct Description {
  Kind kind = Kind::other;
  Family family = Family::other;
  uint8_t input = 0;  // 0 none, 1 under 64 KiB, 2 under 1 MiB, 3 larger
  uint8_t secs = 0;   // round(log2(max(seconds, 1))), 0..14
  friend bool operator==(const Description&, const Description&) = default;
};

// The job on one kind of machine.
struct JobOnMachine {
  uint8_t ephemeral = 0;
  uint8_t warm = 0;
  Description desc;
  uint8_t vcpus = 0;
  friend bool operator==(const JobOnMachine&, const JobOnMachine&) = default;
};

// The words of a command: cut at every byte that is not an ASCII letter,
// digit, '-' or '_', empty pieces dropped, lower-cased.
std::vector<std::string> command_words(std::string_view command);
Kind command_kind(std::span<const std::string> words);
// The seconds class of a length: a value below 1 (or not a number) counts
// as 1; the base-2 log rounded, held within 0..14.
uint8_t secs_class(double seconds);
// A check's command text alone: family other, input 0.
Description describe_check(std::string_view command, double seconds);
Description describe_job(std::string_view script, std::span<const LockFile> lockfiles, double seconds);
// The processor count of a size code: small 2, medium 4, large 8, xlarge 16, gpu 8.
uint8_t size_vcpus(Size s);
JobOnMachine job_on_machine(const Description& d, Size size, bool ephemeral, bool warm);
// "build.rust.i1.s6.v4.e0.w1".
std::string job_on_machine_key(const JobOnMachine& j);
// "rust build on 4 vCPU warm".
std::string job_on_machine_label(const JobOnMachine& j);

Result<Description> read_description(const nlohmann::json& v);
nlohmann::json description_to_value(const Description& d);

}  // namespace halvorix::brain

template <>
struct halvorix::base::Words<halvorix::brain::Kind> {
  using K = halvorix::brain::Kind;
  static constexpr std::string_view name = "Kind";
  static constexpr std::array<std::pair<K, std::string_view>, 7> words{{{K::fmt, "fmt"},
                                                                        {K::lint, "lint"},
                                                                        {K::test, "test"},
                                                                        {K::build, "build"},
                                                                        {K::package, "package"},
                                                                        {K::image, "image"},
                                                                        {K::other, "other"}}};
};

template <>
struct halvorix::base::Words<halvorix::brain::Family> {
  using F = halvorix::brain::Family;
  static constexpr std::string_view name = "Family";
  static constexpr std::array<std::pair<F, std::string_view>, 8> words{{{F::rust, "rust"},
                                                                        {F::go, "go"},
                                                                        {F::node, "node"},
                                                                        {F::python, "python"},
                                                                        {F::jvm, "jvm"},
                                                                        {F::ruby, "ruby"},
                                                                        {F::native, "native"},
                                                                        {F::other, "other"}}};
};

template <>
struct halvorix::base::Shape<halvorix::brain::Description> {
  using D = halvorix::brain::Description;
  static constexpr std::string_view name = "Description";
  static constexpr auto keys = KeyList{key("kind", &D::kind, must), key("family", &D::family, must),
                                          key("input", &D::input, must), key("secs", &D::secs, must)};
};
