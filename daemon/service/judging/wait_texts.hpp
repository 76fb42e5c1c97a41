#pragma once
// The texts of a move that waits on its compute: a check whose backend lacks
// what it needs, every backend it may use busy, a backend unavailable or
// busy, a backend making room. The move never turns red for these: the judge
// raises the `Waiting` built here and the move keeps its place. Texts about
// the install's own compute (names beginning "halvorix-") are shown with its
// label; any other backend shows the plain reason.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/error_records.hpp"

namespace halvorix::daemon {

// The backend is the install's own compute: longer than 8 characters and
// beginning "halvorix-".
bool is_install_compute(std::string_view backend);

// The common rule: `shown` is the given text for the install's own compute,
// else a copy of `why`; no causes.
core::Waiting waiting_for_backend(std::string_view backend, std::string why, std::string shown);

// The members of the set joined by ", "; an empty set is "nothing named".
std::string names_text(const std::set<std::string>& names);

// A move's sentence with its job's note about disk in front: a note that
// begins "disk " or holds " disk " and that the sentence does not hold yet
// makes it "waiting: {note}; {why}" ("waiting: {note}" for an empty one);
// any other note leaves it as it is.
std::string disk_note(std::string_view note, std::string_view why);

// What the texts of a check whose backend lacks capabilities read.
struct CapabilityView {
  // Check name -> the capabilities it needs.
  std::map<std::string, std::set<std::string>> needed;
  // Backend name -> the capabilities its probe found; a backend never probed
  // has no entry.
  std::map<std::string, std::set<std::string>> probed;
  // Asked, with the lacking capabilities, whether some backend can be made to
  // provide them: its text when one can, none when none can.
  std::function<std::optional<std::string>(const std::set<std::string>&)> artifacts;
};

// (full text, short text) of a check whose backend lacks what it needs; the
// further text, when given, is appended with its leading "waiting on
// compute: " words removed.
std::pair<std::string, std::string> lacking_capabilities_wait(const CapabilityView& view, std::string_view check,
                                                              std::string_view backend,
                                                              std::optional<std::string_view> further);

// "waiting on compute: {check} is red, and judging it on {target} too needs
// {needs}, which {backend} lacks".
std::string red_on_target_wait(std::string_view check, std::string_view target, std::string_view needs,
                               std::string_view backend);

// What `all_backends_busy` is given: the check's backends, its allow and
// deny lists, the judge's detail lines and further notes, and the fair-share
// note of a tenant waiting on a backend (none: the tenant has no share).
struct BusyView {
  std::vector<std::string> backends;
  std::vector<std::string> allow;  // empty: every backend
  std::vector<std::string> deny;
  std::vector<std::string> details;
  std::vector<std::string> notes;
  std::function<void(std::string_view)> fair_usage;
};

// Every backend the check may run on is busy.
core::Waiting all_backends_busy(const BusyView& view);

// "{label} is unavailable now; it waits (the operator is told)".
core::Waiting backend_unavailable_wait(std::string_view backend, std::string reason);

// A busy backend's plain-text error becomes a wait shown as "{label} is busy
// now; it waits"; a typed error is given back unchanged.
Error backend_busy_wait(std::string_view backend, Error error);

// A backend that could not make room: shown "{label}: making room for it".
core::Waiting making_room_wait(std::string_view backend, std::string reason);

// A plain text message: an error with no typed record and no system errno.
bool is_plain_text_error(const Error& error);

}  // namespace halvorix::daemon
