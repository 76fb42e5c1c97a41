#pragma once
// What every configuration reader shares beyond the YAML rules of
// base/yaml_read.hpp: the file label on a reading error, the price rule of
// the backends file, and the few values that operations take as plain
// texts rather than YAML.

#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/yaml_read.hpp"
#include "config/tasks.hpp"

namespace halvorix::config {

// The labels the file readers put in front of a reading error.
inline constexpr std::string_view kBranchFileLabel = "branch file";
inline constexpr std::string_view kBackendsFileLabel = "backends file";
inline constexpr std::string_view kRepoFileLabel = ".ci/repo.yaml";
inline constexpr std::string_view kTasksFileLabel = "tasks file";

// The error of a file that did not read: its own text is the label and its
// cause the reading error, so it prints as "branch file: checks.lint:
// missing field `run` at line 3 column 5". The reading error's payload
// (message, path, position) stays with it.
Error config_file_error(Error reading, std::string_view label);

// A reading error of a reader of its own, placed by the YAML reader at the
// mapping or sequence holding the value.
inline Error config_yaml_error_custom(std::string message) {
  return base::yaml_error_custom(std::move(message));
}
template <class A0, class... A>
Error config_yaml_error_custom(fmt::format_string<A0, A...> f, A0&& a0, A&&... a) {
  return base::yaml_error_custom(fmt::format(f, std::forward<A0>(a0), std::forward<A>(a)...));
}

// A price is a finite number of dollars, 0 or more (-0.0 counts as 0).
bool price_sound(double price);
// True when any of a backend's prices is not sound: the values of its
// prices table, then its single price settings.
bool prices_not_sound(const std::map<std::string, double>& prices, double price_per_min,
                      double reference_price);
// The price rule of the backends file, checked after reading: "backend
// `{}`: a price is dollars, 0 or more" (no position).
Status check_backend_prices(std::string_view backend, const std::map<std::string, double>& prices,
                            double price_per_min, double reference_price);

// A task priority given as a text: "idle" or "low", "normal" or nothing,
// "high", exactly as written; else "`{}` is not a priority (idle, normal, high)".
Result<TaskPriority> task_priority_from_text(std::string_view text);

// The kinds of backend the setup operations set up, in this order.
enum class SetupKind { ec2, brindlow, local };
std::string_view setup_kind_word(SetupKind k);
// "ec2", "brindlow" or "local"; else "`{}` is not a kind of backend this
// sets up (it sets up ec2, brindlow, local)".
Result<SetupKind> setup_kind_from_text(std::string_view text);

}  // namespace halvorix::config
