#pragma once
// The pins of an install (host/brain/pins.json): an operator's pin of a
// decision type of a tenant to the baseline, with why, who and when. The
// host's pin and unpin operations write the whole file; the brain's status
// lists the pins.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"

namespace halvorix::brain {

struct Pin {
  std::string question;  // the decision type's word
  std::string tenant;
  std::string why;
  std::string who;
  uint64_t at = 0;
  friend bool operator==(const Pin&, const Pin&) = default;
};

struct Pins {
  std::vector<Pin> pins;
  friend bool operator==(const Pins&, const Pins&) = default;
};

// The file's text: pretty JSON, two spaces a level, no final newline.
std::string pins_text(const Pins& p);
// The file back; every key required, a key given twice refused, an unknown
// key skipped; every refusal carries its line and column.
Result<Pins> read_pins_text(std::string_view bytes);
// A pin as the status shows it (keys in byte order).
nlohmann::json pin_to_value(const Pin& p);

}  // namespace halvorix::brain

template <>
struct halvorix::base::Shape<halvorix::brain::Pin> {
  using P = halvorix::brain::Pin;
  static constexpr std::string_view name = "Pin";
  static constexpr auto keys = KeyList{key("question", &P::question, must), key("tenant", &P::tenant, must),
                                          key("why", &P::why, must), key("who", &P::who, must),
                                          key("at", &P::at, must)};
};

template <>
struct halvorix::base::Shape<halvorix::brain::Pins> {
  using P = halvorix::brain::Pins;
  static constexpr std::string_view name = "Pins";
  static constexpr auto keys = KeyList{key("pins", &P::pins, must)};
};
