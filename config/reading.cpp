// File labels, the price rule and values read from plain texts.

#include "config/reading.hpp"

#include <cmath>

namespace halvorix::config {

Error config_file_error(Error reading, std::string_view label) {
  return std::move(reading).context(std::string(label));
}

// The finite test is what stops positive infinity, which would pass `>= 0`; NaN fails both halves.
bool price_sound(double price) { return std::isfinite(price) && price >= 0; }

// Ends at the first unsound price. With an empty table the two single prices alone decide.
bool prices_not_sound(const std::map<std::string, double>& prices, double price_per_min,
                      double reference_price) {
  for (const auto& [size, price] : prices)
    if (!price_sound(price)) return true;
  return !price_sound(price_per_min) || !price_sound(reference_price);
}

Status check_backend_prices(std::string_view backend, const std::map<std::string, double>& prices,
                            double price_per_min, double reference_price) {
  // The message names the backend but not which of its prices failed.
  if (prices_not_sound(prices, price_per_min, reference_price))
    return fail("backend `{}`: a price is dollars, 0 or more", backend);
  return ok();
}

Result<TaskPriority> task_priority_from_text(std::string_view text) {
  if (text == "idle" || text == "low") return TaskPriority::idle;
  if (text == "normal" || text.empty()) return TaskPriority::normal;
  if (text == "high") return TaskPriority::high;
  return fail("`{}` is not a priority (idle, normal, high)", text);
}

std::string_view setup_kind_word(SetupKind k) {
  switch (k) {
    case SetupKind::ec2: return "ec2";
    case SetupKind::brindlow: return "brindlow";
    case SetupKind::local: return "local";
  }
  // Reached only by a value outside the enum, since each kind returns above.
  return {};
}

// Compares against `setup_kind_word`, so the spellings live in one place. A new kind needs a case
// there, an entry in this loop's list and a mention in the message below; without the list entry
// its word would be refused.
Result<SetupKind> setup_kind_from_text(std::string_view text) {
  for (SetupKind k : {SetupKind::ec2, SetupKind::brindlow, SetupKind::local})
    if (text == setup_kind_word(k)) return k;
  return fail("`{}` is not a kind of backend this sets up (it sets up ec2, brindlow, local)", text);
}

}  // namespace halvorix::config
