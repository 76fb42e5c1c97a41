// Every record of the board's text, one by one: what its reader refuses and
// with which words, what an absent field becomes, the compact text its
// writer puts out for what was read (so reading and writing agree field by
// field), and that no text, however damaged, crashes a reader.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "brain/board_form.hpp"
#include "brain/board_text.hpp"
#include "brain/pins.hpp"
#include "brain/seed.hpp"
#include "brain/state.hpp"
#include "brain/tests/random_json.hpp"

namespace halvorix::brain {
namespace detail_board_records_test {

// The reading error of a text as a record, without its position, or the
// record written back as compact text.
template <class T>
std::string reread(std::string_view text) {
  // The reader takes the whole text, not just its first value, so a complete record followed by
  // more text comes back as `trailing characters`.
  Result<T> r = base::from_json_bytes<T>(text);
  if (!r) {
    // `r` depends on T, so `template` is needed for the compiler to parse the call. The payload's
    // text carries no position, which lets the tables below pin the words without counting
    // columns. An error without that payload falls back to its full message.
    const auto* info = r.error().template payload_as<base::JsonErrorInfo>();
    return info ? info->text : r.error().message();
  }
  // Every record in the table is written as an object, so a result that starts with `{` means the
  // text was read. Both table tests rely on this to tell a written record from a refusal.
  return form::text_of(*r);
}

// One text and what reading it gives: the refusal, or the text written back.
struct Case {
  // Handed to the reader as it stands, so it may be an object, an array of the fields in record
  // order, or something that is no record at all.
  std::string text;
  // Compared whole, not by prefix. An expectation that starts with `{` is also fed back in as
  // input, so it has to be the exact compact form the writer gives.
  std::string expect;
};

// A reader of one record kind, as `reread` of that kind.
struct Kind {
  // Used only in failure messages. It holds a view, so it must point at storage that outlives the
  // table; the string literals passed below do.
  std::string_view name;
  // Erases the record type, so kinds of different records fit in one vector and one loop can run
  // them.
  std::function<std::string(std::string_view)> reread;
  std::vector<Case> cases;
};

// T has to be named at the call, since no argument carries it. The cases are taken by value and
// moved on into the result.
template <class T>
Kind kind(std::string_view name, std::vector<Case> cases) {
  return Kind{name, &reread<T>, std::move(cases)};
}

// What a scope becomes when its text gives only `pairs`: optional fields are written as null
// rather than left out, and counters as 0. These constants are strings built at start-up in the
// order they are written, so one that is spliced into another must stay above it.
const std::string kScope0 =
    R"({"champion":null,"since":null,"evidence":null,"pairs":{},"units":0,"first":0,"last":0,)"
    R"("placebo_alarms":0,"placebo_units":0,"diverged":null})";
const std::string kOpe0 = R"({"n":0,"slice":0,"matched":0,"w":0.0,"w2":0.0,"wr":0.0,"dr":0.0})";
// Built from `kScope0` and `kOpe0`, so a new field in either record is added in one place. The
// text holds `"units":0` twice, once inside the tenant scope and once for the seat itself, which
// `seat_of_units` has to tell apart.
const std::string kSeat0 = R"({"tenant":)" + kScope0 + R"(,"repos":{},"scores":{},"units":0,"runs":0,"censored":0,)" +
                           R"("ope":{},"logged":)" + kOpe0 + R"(,"ledger":{"backends":{},"policies":{}},"versus":{}})";
// `pit` is a fixed array of ten counts, so its empty form is ten zeros and not `[]`. The two
// widths are floats and are therefore written as `0.0`.
const std::string kDist0 =
    R"({"pit":[0,0,0,0,0,0,0,0,0,0],"n":0,"in50":0,"in80":0,"width50":0.0,"width80":0.0})";
const std::string kScore0 = R"({"n":0,"sum":0.0,"replayed":0,"live":0,"fallback":0,"finished":0,"quantile":0.0,)"
                            R"("ln_err":0.0,"censored":0,"censored_sum":0.0,"dist":)" +
                            kDist0 + R"(,"calib":{"bins":[],"n":0,"brier":0.0}})";
const std::string kDetector0 = R"({"r":[],"n":0})";
// Mixes the accepted spellings on purpose of the cases that use it: `sum_champion` is an integer
// for a float field, `live` is an object, and `replay` is the array form of the same record,
// `[[0.5],2]`.
const std::string kPairIn =
    R"({"n":1,"sum_champion":1,"sum_challenger":0.5,"live":{"r":[],"n":0},"replay":[[0.5],2]})";
// The reading of `kPairIn`: 1 became `1.0`, `[[0.5],2]` became `{"r":[0.5],"n":2}`, and the absent
// fields were filled with an empty detector, null or 0.
const std::string kPairOut = R"({"n":1,"runs":0,"sum_champion":1.0,"sum_challenger":0.5,"live":)" + kDetector0 +
                             R"(,"replay":{"r":[0.5],"n":2},"placebo":)" + kDetector0 +
                             R"(,"screened":null,"live_since":null,"replayed":0,"live_units":0,"since":0,"last":0})";
// Gives only fields an offer cannot do without. `start_latency` is a float and comes back as
// `1.0`, while `cost` is an integer and stays `3`.
const std::string kOfferIn = R"({"backend":"b","size":"small","start_latency":1,"run_secs":2.5,"cost":3})";
const std::string kOfferOut =
    R"({"backend":"b","size":"small","memory":0,"start_latency":1.0,"run_secs":2.5,"cost":3,"vcpus":0,)"
    R"("ephemeral":false,"price_per_min":0,"min_billed_secs":0,"warm":false,"market":"on_demand",)"
    R"("interruptions_per_hour":0.0,"observed_hours":0.0,"price_unknown":false})";
// Leaves out `runs` and `phase`, which `kEvidenceOut` shows becoming 0 and the empty string.
const std::string kEvidenceIn =
    R"({"units":4,"log_e":5,"log_threshold":3.5,"mean_loss_from":0.25,"mean_loss_to":0.125,"since":7,"replayed":1,"live":3})";
const std::string kEvidenceOut =
    R"({"units":4,"runs":0,"log_e":5.0,"log_threshold":3.5,"phase":"","mean_loss_from":0.25,"mean_loss_to":0.125,)"
    R"("since":7,"replayed":1,"live":3})";
// The raw string needs the `~` delimiter because `(live)"` contains `)"`, which would end a plain
// raw string early. It has no braces, as it is spliced between the first fields of a swap and its
// evidence.
const std::string kSwapTail = R"~("from":"baseline","to":"bayes","reason":"e-detector (live)","at":9,"trigger":"f-9")~";
// The thirteen fields in the order the writer uses. `kBoardIn` below gives only the first eight;
// the other five, from `starts` on, take the empty values seen here.
const std::string kBoard0 =
    R"({"seats":{},"installed":[],"swaps":[],"weeks":{},"open":{},"open_order":[],"rated":[],"signatures":{},)"
    R"("starts":{},"start_order":[],"gathering":{},"next_sweep":0,"coverage":{"seen":{},"carried":{}}})";
const std::string kBoardIn = R"({"seats":{},"installed":[],"swaps":[],"weeks":{},"open":{},"open_order":[],"rated":[],"signatures":{}})";
const std::string kHead0 =
    R"({"learned":null,"progress":{"caught_up":false,"through":null,"days_done":0,"days_total":0},"models":[],"learners":[]})";

// The empty seat with its own count of units.
std::string seat_of_units(int units) {
  // Works on a copy, so `kSeat0` stays as it was for later cases.
  std::string s = kSeat0;
  // The search includes `"runs"` because the tenant scope comes earlier and has its own
  // `"units":0`, followed there by `"first"`. Searching for the units alone would change the wrong
  // count.
  const size_t at = s.find(R"(,"units":0,"runs")");
  // The ten characters replaced are exactly `,"units":0`, so the `,"runs"` that helped find the
  // place is kept. With 2 units the text goes on as `,"units":2,"runs":0`.
  return s.replace(at, 10, R"(,"units":)" + std::to_string(units));
}

// Builds the table afresh at each call. Within a kind, accepted texts and refusals are mixed, and
// the order of the cases has no effect on the result.
std::vector<Kind> kinds() {
  std::vector<Kind> out;
  // Record fields and map keys treat repeats differently: a second `board` is refused, while a
  // second `m` inside `models` replaces the first. Free values in `models` keep an integer up to
  // 18446744073709551615 and down to -9223372036854775808; one step beyond either becomes a float,
  // and `-0` becomes `-0.0`. The unknown field `later` is skipped. Three elements fill the array
  // form, so two give a length error and a fourth gives `trailing characters`.
  out.push_back(kind<Kept>(
      "Kept",
      {{R"({"head":{},"board":)" + kBoardIn + R"(,"models":{}})", R"({"head":)" + kHead0 + R"(,"board":)" + kBoard0 + R"(,"models":{}})"},
       {R"([[],)" + kBoardIn + R"(,{"b":null,"a":[1,-2,2.5,"x",{"z":true,"y":{}}],"c":7}])",
        R"({"head":)" + kHead0 + R"(,"board":)" + kBoard0 +
            R"(,"models":{"a":[1,-2,2.5,"x",{"y":{},"z":true}],"b":null,"c":7}})"},
       {R"([{},)" + kBoardIn + "]", "invalid length 2, expected struct Kept with 3 elements"},
       {R"([{},)" + kBoardIn + ",{},1]", "trailing characters"},
       {R"({"head":{},"board":)" + kBoardIn + R"(,"board":{},"models":{}})", "duplicate field `board`"},
       {R"({"head":{},"board":)" + kBoardIn + R"(,"models":null})", "invalid type: null, expected a map"},
       {R"({"head":{},"models":{}})", "missing field `board`"},
       {R"({"head":{},"board":)" + kBoardIn + R"(,"models":{},"later":{"x":[{"y":[]}]}})",
        R"({"head":)" + kHead0 + R"(,"board":)" + kBoard0 + R"(,"models":{}})"},
       {R"({"head":{},"board":)" + kBoardIn +
            R"(,"models":{"m":[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,)"
            R"(1.0,-0,1E2,{"a":1,"a":2}],"m":{"later":true}}})",
        R"({"head":)" + kHead0 + R"(,"board":)" + kBoard0 + R"(,"models":{"m":{"later":true}}})"},
       {R"({"head":{},"board":)" + kBoardIn +
            R"(,"models":{"m":[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,)"
            R"(1.0,-0,1E2,{"a":1,"a":2}]}})",
        R"({"head":)" + kHead0 + R"(,"board":)" + kBoard0 +
            R"(,"models":{"m":[18446744073709551615,1.8446744073709552e+19,-9223372036854775808,-9.223372036854776e+18,)"
            R"(1.0,-0.0,100.0,{"a":2}]}})"},
       {"\"state\"", "invalid type: string \"state\", expected struct Kept"},
       {R"({"head":{},"board":)" + kBoardIn + R"(,"models":{}} x)", "trailing characters"},
       {R"({"head":{},"board":)" + kBoardIn + R"(,"models":{}}})", "trailing characters"}}));
  // Every field has a default, so `{}`, `[]` and a one-element array all read. Absent and null are
  // not the same, though: `learners` may be left out, but null for it is refused as a wrong type.
  out.push_back(kind<Head>(
      "Head",
      {{"{}", kHead0},
       {"[]", kHead0},
       {R"([{"at":7,"id":"f"}])",
        R"({"learned":{"at":7,"id":"f"},"progress":{"caught_up":false,"through":null,"days_done":0,"days_total":0},"models":[],"learners":[]})"},
       {R"({"learned":{"at":7}})", "missing field `id`"},
       {R"({"models":["b","a","b"],"learners":null})", "invalid type: null, expected a sequence"},
       {R"({"progress":null})", "invalid type: null, expected struct Progress"},
       {"5", "invalid type: integer `5`, expected struct Head"}}));
  // `through` may be missing from an object and then becomes null, yet in the array form its place
  // must be filled: `[true]` is refused at length 1. Counts take integers only, so `7.0` is
  // refused even though it is a whole number. A negative integer is an invalid value, while a
  // float is an invalid type.
  out.push_back(kind<Progress>(
      "Progress",
      {{R"({"caught_up":true,"days_done":1,"days_total":2})", R"({"caught_up":true,"through":null,"days_done":1,"days_total":2})"},
       {"[true,7,1,2]", R"({"caught_up":true,"through":7,"days_done":1,"days_total":2})"},
       {"[true,null,1,2]", R"({"caught_up":true,"through":null,"days_done":1,"days_total":2})"},
       {"[true,7.0,1,2]", "invalid type: floating point `7.0`, expected u64"},
       {"[false,null,0]", "invalid length 3, expected struct Progress with 4 elements"},
       {"[true]", "invalid length 1, expected struct Progress with 4 elements"},
       {R"({"caught_up":"yes","days_done":0,"days_total":0})", "invalid type: string \"yes\", expected a boolean"},
       {R"({"caught_up":true,"days_done":-1,"days_total":0})", "invalid value: integer `-1`, expected usize"},
       {R"({"caught_up":true,"days_done":0,"days_total":1.5})", "invalid type: floating point `1.5`, expected usize"},
       {R"({"caught_up":true,"days_done":0})", "missing field `days_total`"}}));
  // `installed` drops repeats and sorts, so `["b","a","b"]` gives `["a","b"]`, while `open_order`
  // keeps the order given. Weeks are keyed by number, so 7 is written before 12, which text order
  // would reverse. The key itself is held to the number syntax: `07`, ` 7`, `7 ` and `-7` are
  // refused, each with its own words. Seats are written in the order of the question names, so
  // `place` comes out first although the text gave `value` first.
  out.push_back(kind<Board>(
      "Board",
      {{kBoardIn, kBoard0},
       {"[{},[],[],{},{},[],[],{}]", kBoard0},
       {"[{},[],[],{},{},[],[]]", "invalid length 7, expected struct Board with 13 elements"},
       {R"([{},[],[],{},{},[],[],{},{},[],{},0,{"seen":{},"carried":{}},1])", "trailing characters"},
       {R"({"seats":{},"installed":[],"swaps":[],"weeks":{},"open":{},"open_order":[],"signatures":{}})",
        "missing field `rated`"},
       {R"({"installed":[]})", "missing field `seats`"},
       {R"([{},["b","a","b"],[],{"12":{"x":3},"7":{}},{},["o2","o1"],[],{}])",
        R"({"seats":{},"installed":["a","b"],"swaps":[],"weeks":{"7":{},"12":{"x":3}},"open":{},"open_order":["o2","o1"],)"
        R"("rated":[],"signatures":{},"starts":{},"start_order":[],"gathering":{},"next_sweep":0,"coverage":{"seen":{},"carried":{}}})"},
       {R"([{},[],[],{"w":{}},{},[],[],{}])", "invalid value: expected key to be a number in quotes"},
       {R"([{},[],[],{"x7":{}},{},[],[],{}])", "invalid value: expected key to be a number in quotes"},
       {R"([{},[],[],{" 7":{}},{},[],[],{}])", "invalid value: expected key to be a number in quotes"},
       {R"([{},[],[],{"7 ":{}},{},[],[],{}])", "expected `\"`"},
       {R"([{},[],[],{"07":{}},{},[],[],{}])", "invalid number"},
       {R"([{},[],[],{"-7":{}},{},[],[],{}])", "invalid value: integer `-7`, expected u64"},
       {R"([{"Place":{}},[],[],{},{},[],[],{}])",
        "unknown variant `Place`, expected one of `place`, `duration`, `green`, `class`, `value`"},
       {R"([{"placement":{}},[],[],{},{},[],[],{}])",
        "unknown variant `placement`, expected one of `place`, `duration`, `green`, `class`, `value`"},
       {R"([{"value":{"tenant":{"pairs":{}},"repos":{},"scores":{},"units":1},"place":[{"pairs":{}},{},{},2]},[],[],{},{},[],[],{}])",
        R"({"seats":{"place":)" + seat_of_units(2) + R"(,"value":)" + seat_of_units(1) +
            R"(},"installed":[],"swaps":[],"weeks":{},"open":{},"open_order":[],"rated":[],"signatures":{},)"
            R"("starts":{},"start_order":[],"gathering":{},"next_sweep":0,"coverage":{"seen":{},"carried":{}}})"},
       {R"([{},null,[],{},{},[],[],{}])", "invalid type: null, expected a sequence"},
       {R"([{},[],[],{},{},[],[],{},{"run":-1}])", "invalid value: integer `-1`, expected u64"},
       {R"({"seats":{},"installed":[],"swaps":[],"weeks":{},"open":{},"open_order":[],"rated":[],"signatures":{},"coverage":null})",
        "invalid type: null, expected struct Coverage"}}));
  // Neither field has a default, so a text that has a coverage at all must give both. The inner
  // keys are ordered as numbers, 9 before 10, and `seen` is written first whatever order the text
  // used.
  out.push_back(kind<Coverage>(
      "Coverage",
      {{R"({"seen":{},"carried":{}})", R"({"seen":{},"carried":{}})"},
       {R"({"seen":{}})", "missing field `carried`"},
       {R"({"carried":{"b":{"10":1,"9":2}},"seen":{"a":{"3":4}}})", R"({"seen":{"a":{"3":4}},"carried":{"b":{"9":2,"10":1}}})"},
       {R"([{"a":{"3":4}}])", "invalid length 1, expected struct Coverage with 2 elements"},
       {R"({"seen":{"a":{"x":4}},"carried":{}})", "invalid value: expected key to be a number in quotes"},
       {R"({"seen":{"a":{"3":4.0}},"carried":{}})", "invalid type: floating point `4.0`, expected u64"},
       {R"({"seen":[],"carried":{}})", "invalid type: sequence, expected a map"},
       {"null", "invalid type: null, expected struct Coverage"}}));
  // The nested offer goes through the same defaults as one read alone: `kOfferIn` goes in and
  // `kOfferOut` comes out.
  out.push_back(kind<Rated>(
      "Rated",
      {{R"(["d","p",[],0])", R"({"id":"d","project":"p","offers":[],"acted":0})"},
       {R"(["d","p",[]])", "invalid length 3, expected struct Rated with 4 elements"},
       {R"({"id":"d","project":"p","offers":[],"acted":-1})", "invalid value: integer `-1`, expected usize"},
       {R"({"id":"d","project":"p","offers":{},"acted":0})", "invalid type: map, expected a sequence"},
       {R"({"id":"d","project":"p","offers":[)" + kOfferIn + R"(],"acted":1})",
        R"({"id":"d","project":"p","offers":[)" + kOfferOut + R"(],"acted":1})"},
       {R"({"id":"d","offers":[],"acted":0})", "missing field `project`"},
       {R"(["d","p",[],0,0])", "trailing characters"}}));
  // An absent `question` becomes null, but the array form must still hold its place: in
  // `["r",[],...]` the repo is taken for the question and refused as an unknown variant. A
  // question may also be written as `{"green":null}`, and comes back as plain `green`. `replayed`
  // is a sorted set, and the numbers in `runs` become floats.
  out.push_back(kind<Gathered>(
      "Gathered",
      {{R"({"repo":"r","runs":[{"b":0.5,"a":3}],"replayed":["y","x","y"],"versions":{"m":2},"last":4,"trigger":"t"})",
        R"({"question":null,"repo":"r","runs":[{"a":3.0,"b":0.5}],"replayed":["x","y"],"versions":{"m":2},"last":4,"trigger":"t"})"},
       {R"({"repo":"r","runs":[],"replayed":[],"versions":{},"last":0})", "missing field `trigger`"},
       {R"([null,"r",[],[],{},0,""])",
        R"({"question":null,"repo":"r","runs":[],"replayed":[],"versions":{},"last":0,"trigger":""})"},
       {R"([{"green":null},"r",[],[],{},0,""])",
        R"({"question":"green","repo":"r","runs":[],"replayed":[],"versions":{},"last":0,"trigger":""})"},
       {R"(["r",[],[],{},0,""])", "unknown variant `r`, expected one of `place`, `duration`, `green`, `class`, `value`"},
       {R"([null,"r",[],[],{},0])", "invalid length 6, expected struct Gathered with 7 elements"},
       {R"({"question":"colour","repo":"r","runs":[],"replayed":[],"versions":{},"last":0,"trigger":""})",
        "unknown variant `colour`, expected one of `place`, `duration`, `green`, `class`, `value`"},
       {R"({"repo":"r","runs":[{"a":null}],"replayed":[],"versions":{},"last":0,"trigger":""})",
        "invalid type: null, expected f64"},
       {R"({"repo":"r","runs":[[1]],"replayed":[],"versions":{},"last":0,"trigger":""})",
        "invalid type: sequence, expected a map"},
       {R"({"repo":"r","runs":[],"replayed":[1],"versions":{},"last":0,"trigger":""})",
        "invalid type: integer `1`, expected a string"},
       {R"({"repo":"r","runs":[],"replayed":[],"versions":[],"last":0,"trigger":""})",
        "invalid type: sequence, expected a map"}}));
  out.push_back(kind<Failure>(
      "Failure",
      {{R"({"repo":"r","check":"c","what":"w","fingerprint":"f","sample":"s\n\"x\"\u0001","rules":"u","seen":[{}]})",
        R"({"repo":"r","check":"c","what":"w","fingerprint":"f","sample":"s\n\"x\"\u0001","rules":"u"})"},
       {R"(["\b\f\r","\u007f","\u00e9","\\","\/","\u0000"])",
        "{\"repo\":\"\\b\\f\\r\",\"check\":\"\x7f\",\"what\":\"\xc3\xa9\",\"fingerprint\":\"\\\\\",\"sample\":\"/\",\"rules\":\"\\u0000\"}"},
       {R"({"repo":"r","check":"c","what":"w","fingerprint":"f","rules":"u"})", "missing field `sample`"},
       {R"({"repo":"r","check":"c","what":"w","fingerprint":"f","sample":"s","rules":"u","rules":"u"})",
        "duplicate field `rules`"},
       {R"(["r","c","w","f","s"])", "invalid length 5, expected struct Failure with 6 elements"},
       {R"(["r","c","w","f","s",null])", "invalid type: null, expected a string"}}));
  // The first four fields are required and the other six have defaults, so
  // `[{"pairs":{}},{},{},0]` is a full seat. When several required fields are missing, the refusal
  // names the first in record order: without `repos` and `units` it says `repos`. A default covers
  // only an absent field; null for `logged` or `ledger` is still a wrong type.
  out.push_back(kind<Seat>(
      "Seat",
      {{R"({"tenant":{"pairs":{}},"repos":{},"scores":{},"units":0})", kSeat0},
       {R"([{"pairs":{}},{},{},0])", kSeat0},
       {R"({"tenant":{"pairs":{}},"repos":{},"scores":{},"units":0,"later":[1,{"x":null}]})", kSeat0},
       {R"([{"pairs":{}},{},{}])", "invalid length 3, expected struct Seat with 10 elements"},
       {R"([{"pairs":{}},{},{},0,0,0,{},)" + kOpe0 + R"(,{"backends":{},"policies":{}},{},1])", "trailing characters"},
       {R"({"tenant":{"pairs":{}},"scores":{}})", "missing field `repos`"},
       {R"({"tenant":{"pairs":{}},"tenant":{"pairs":{}}})", "duplicate field `tenant`"},
       {R"({"tenant":{"pairs":{}},"repos":{},"scores":{},"units":3.0})", "invalid type: floating point `3.0`, expected u64"},
       {R"({"tenant":{"pairs":{}},"repos":{},"scores":{},"units":0,"logged":null})", "invalid type: null, expected struct Ope"},
       {R"({"tenant":{"pairs":{}},"repos":{},"scores":{},"units":0,"ledger":null})", "invalid type: null, expected struct Ledger"},
       {R"({"tenant":{"pairs":{}},"repos":[],"scores":{},"units":0})", "invalid type: sequence, expected a map"},
       {R"({"tenant":{"pairs":{}},"repos":{},"scores":{"m":1},"units":0})", "invalid type: integer `1`, expected struct Score"},
       {R"({"tenant":{"pairs":{}},"repos":{},"scores":{},"units":0,"versus":{"m":"x"}})",
        "invalid type: string \"x\", expected struct Versus"},
       {R"({"tenant":"x","repos":{},"scores":{},"units":0})", "invalid type: string \"x\", expected struct Scope"}}));
  // Integers convert to floats in the four float fields, so `w` 2 comes back as `2.0`. The writer
  // puts a plus sign into a large exponent, so `1e300` returns as `1e+300`, which reads again as
  // the same number.
  out.push_back(kind<Ope>(
      "Ope",
      {{R"({"n":1,"slice":1,"matched":0,"w":2,"w2":4,"wr":-0.5,"dr":1e300})",
        R"({"n":1,"slice":1,"matched":0,"w":2.0,"w2":4.0,"wr":-0.5,"dr":1e+300})"},
       {"[0,0,0,0,0,0]", "invalid length 6, expected struct Ope with 7 elements"},
       {R"({"n":1,"slice":1,"matched":0,"w":null,"w2":4,"wr":0,"dr":0})", "invalid type: null, expected f64"},
       {R"({"n":1,"slice":1,"matched":0,"w":2,"w2":4,"wr":0})", "missing field `dr`"}}));
  // Backend `b` is given twice and the second wins, since backends are keys of a map and not
  // fields of a record. The refusals say `struct Backend` and `struct Policy`, the names used in
  // the messages, although the C++ type of the first is `LedgerBackend`.
  out.push_back(kind<Ledger>(
      "Ledger",
      {{R"({"backends":{"b":[1,1,2,3,4],"a":{"n":2,"judged":0,"cost":1e6,"wait":0,"run":0.5},"b":[5,5,5,5,5]},"policies":{"baseline":[1,2,3]}})",
        R"({"backends":{"a":{"n":2,"judged":0,"cost":1000000.0,"wait":0.0,"run":0.5},"b":{"n":5,"judged":5,"cost":5.0,"wait":5.0,"run":5.0}},)"
        R"("policies":{"baseline":{"n":1,"cost":2.0,"secs":3.0}}})"},
       {R"({"backends":{}})", "missing field `policies`"},
       {R"({"backends":{"a":{"n":2,"cost":0,"wait":0,"run":0}},"policies":{}})", "missing field `judged`"},
       {R"({"backends":{"a":[0,0,0,0]},"policies":{}})", "invalid length 4, expected struct Backend with 5 elements"},
       {R"({"backends":{"a":null},"policies":{}})", "invalid type: null, expected struct Backend"},
       {R"({"backends":{},"policies":{"p":[0,0]}})", "invalid length 2, expected struct Policy with 3 elements"},
       {R"([{}])", "invalid length 1, expected struct Ledger with 2 elements"}}));
  // The length in a refusal is the place of the first element that is missing and has no default,
  // not the number of elements given. `[]` stops at `champion`, place 0. `[null]` passes over
  // `since` and `evidence`, which have defaults, and stops at `pairs`, so it reports 3, just as
  // `[null,7]` does.
  out.push_back(kind<Scope>(
      "Scope",
      {{R"({"pairs":{}})", kScope0},
       {R"({"champion":null,"since":null,"evidence":null,"pairs":{}})", kScope0},
       {"{}", "missing field `pairs`"},
       {R"({"champion":null,"champion":"x","pairs":{}})", "duplicate field `champion`"},
       {"[null,null,null,{}]", kScope0},
       {R"(["bayes",7,null,{}])",
        R"({"champion":"bayes","since":7,"evidence":null,"pairs":{},"units":0,"first":0,"last":0,"placebo_alarms":0,"placebo_units":0,"diverged":null})"},
       {"[]", "invalid length 0, expected struct Scope with 10 elements"},
       {"[null]", "invalid length 3, expected struct Scope with 10 elements"},
       {"[null,7]", "invalid length 3, expected struct Scope with 10 elements"},
       {R"({"since":7.0,"pairs":{}})", "invalid type: floating point `7.0`, expected u64"},
       {R"({"champion":5,"pairs":{}})", "invalid type: integer `5`, expected a string"},
       {R"({"pairs":{},"diverged":false})", "invalid type: boolean `false`, expected a string"},
       {R"({"pairs":{"b":)" + kPairIn + R"(,"a":)" + kPairIn + R"(},"evidence":)" + kEvidenceIn + "}",
        R"({"champion":null,"since":null,"evidence":)" + kEvidenceOut + R"(,"pairs":{"a":)" + kPairOut + R"(,"b":)" +
            kPairOut + R"(},"units":0,"first":0,"last":0,"placebo_alarms":0,"placebo_units":0,"diverged":null})"},
       {R"({"pairs":{"a":5}})", "invalid type: integer `5`, expected struct Pair"},
       {R"({"pairs":{},"evidence":"x"})", "invalid type: string \"x\", expected struct Evidence"},
       {R"({"pairs":[]})", "invalid type: sequence, expected a map"}}));
  // `[5]` reports length 2 because `runs`, at place 1, has a default and `sum_champion`, at place
  // 2, has none. An array may stop once the required fields are behind it: the nine-element case
  // ends at `live_since` and the last four fields become 0.
  out.push_back(kind<Pair>(
      "Pair",
      {{kPairIn, kPairOut},
       {R"({"n":0,"sum_champion":0,"sum_challenger":0,"live":{"r":[],"n":0}})", "missing field `replay`"},
       {"[5]", "invalid length 2, expected struct Pair with 13 elements"},
       {R"([1,0,1,0.5,{"r":[],"n":0},[[0.5],2],[[],0],3,null])",
        R"({"n":1,"runs":0,"sum_champion":1.0,"sum_challenger":0.5,"live":{"r":[],"n":0},"replay":{"r":[0.5],"n":2},"placebo":{"r":[],"n":0},)"
        R"("screened":3,"live_since":null,"replayed":0,"live_units":0,"since":0,"last":0})"},
       {R"({"n":1,"sum_champion":null,"sum_challenger":0.5,"live":{"r":[],"n":0},"replay":[[0.5],2]})",
        "invalid type: null, expected f64"},
       {R"({"n":1,"sum_champion":1,"sum_challenger":0.5,"live":5,"replay":[[0.5],2]})",
        "invalid type: integer `5`, expected struct Detector"}}));
  // `r` may hold any number of values, and `n` is not compared with how many there are: `[[],3]`
  // reads as it stands.
  out.push_back(kind<Detector>(
      "Detector",
      {{R"({"r":[1,2.5],"n":3})", R"({"r":[1.0,2.5],"n":3})"},
       {R"({"r":[null],"n":0})", "invalid type: null, expected f64"},
       {R"({"n":3})", "missing field `r`"},
       {"[[],3]", R"({"r":[],"n":3})"},
       {"[[]]", "invalid length 1, expected struct Detector with 2 elements"},
       {R"({"r":{},"n":3})", "invalid type: map, expected a sequence"}}));
  // Four fields are required. `dist` and `calib` default to empty records when absent but refuse
  // null, in the object form as well as in the array form, where `dist` is the eleventh element.
  out.push_back(kind<Score>(
      "Score",
      {{R"({"n":0,"sum":0,"replayed":0,"live":0})", kScore0},
       {"[0,0.0,0,0]", kScore0},
       {R"({"n":0,"sum":0,"replayed":0,"live":0,"later":5})", kScore0},
       {"[0,0.0,0]", "invalid length 3, expected struct Score with 12 elements"},
       {R"({"n":0,"sum":0,"replayed":0})", "missing field `live`"},
       {R"({"n":0,"replayed":0})", "missing field `sum`"},
       {R"({"n":0,"sum":null,"replayed":0,"live":0})", "invalid type: null, expected f64"},
       {R"({"n":0,"sum":0,"replayed":0,"live":0,"dist":null})", "invalid type: null, expected struct DistCalib"},
       {R"({"n":0,"sum":0,"replayed":0,"live":0,"calib":null})", "invalid type: null, expected struct Calib"},
       {"[0,0.0,0,0,0,0,0,0,0,0,null]", "invalid type: null, expected struct DistCalib"}}));
  // `pit` takes exactly ten counts. Too few report the number found, 3 or 9, while an eleventh is
  // met where the closing bracket should be and gives `trailing characters`. A count written `1.0`
  // is refused like any other float in an integer field.
  out.push_back(kind<DistCalib>(
      "DistCalib",
      {{R"({"pit":[1,2,3,4,5,6,7,8,9,10],"n":55,"in50":1,"in80":2,"width50":3,"width80":4.5})",
        R"({"pit":[1,2,3,4,5,6,7,8,9,10],"n":55,"in50":1,"in80":2,"width50":3.0,"width80":4.5})"},
       {R"({"pit":[1,2,3],"n":0,"in50":0,"in80":0,"width50":0,"width80":0})", "invalid length 3, expected an array of length 10"},
       {R"({"pit":[0,0,0,0,0,0,0,0,0],"n":0,"in50":0,"in80":0,"width50":0,"width80":0})",
        "invalid length 9, expected an array of length 10"},
       {R"({"pit":[0,0,0,0,0,0,0,0,0,0,0],"n":0,"in50":0,"in80":0,"width50":0,"width80":0})", "trailing characters"},
       {R"({"pit":[0,0,0,0,0,0,0,0,0,1.0],"n":0,"in50":0,"in80":0,"width50":0,"width80":0})",
        "invalid type: floating point `1.0`, expected u64"},
       {R"({"pit":{},"n":0,"in50":0,"in80":0,"width50":0,"width80":0})", "invalid type: map, expected an array of length 10"},
       {R"([[0,0,0,0,0,0,0,0,0,0],0,0,0,0])", "invalid length 5, expected struct DistCalib with 6 elements"}}));
  // `bins` has no fixed length, unlike `pit`, and `n` is not checked against it: an empty list
  // with `n` 2 reads. A bin may be given as an array and comes back as an object.
  out.push_back(kind<Calib>(
      "Calib",
      {{R"({"bins":[],"n":2,"brier":1})", R"({"bins":[],"n":2,"brier":1.0})"},
       {R"({"bins":[],"n":2})", "missing field `brier`"},
       {R"({"bins":[[3,1.5,2]],"n":2,"brier":1})", R"({"bins":[{"n":3,"p":1.5,"y":2.0}],"n":2,"brier":1.0})"},
       {R"({"bins":[5],"n":2,"brier":1})", "invalid type: integer `5`, expected struct Bin"},
       {R"({"bins":{},"n":2,"brier":1})", "invalid type: map, expected a sequence"},
       {"[[],2]", "invalid length 2, expected struct Calib with 3 elements"}}));
  // An array with four of the five values is refused, as the last field, `m2`, has no default.
  out.push_back(kind<Versus>(
      "Versus",
      {{"[2,1.5,1,0.25,0.01]", R"({"n":2,"sum_baseline":1.5,"sum_model":1.0,"mean":0.25,"m2":0.01})"},
       {"[0,0,0,0]", "invalid length 4, expected struct Versus with 5 elements"},
       {R"({"n":2,"sum_baseline":1.5,"sum_model":1,"mean":0.25,"m2":null})", "invalid type: null, expected f64"}}));
  // Required are `repo`, `offers` and `guesses`. `decided_by` sits between them and may be left
  // out of an object, but an array has to hold its place to reach `guesses`. `acted` 2 and
  // `allowed` `[2,0]` read although `offers` is empty, so the reader does not check indexes
  // against the list. `picks` keeps the last value of a repeated key and sorts its keys, while
  // `allowed` keeps its order.
  out.push_back(kind<Open>(
      "Open",
      {{R"({"repo":"r","offers":[],"guesses":{}})",
        R"({"repo":"r","offers":[],"decided_by":"","guesses":{},"acted":null,"propensity":null,"slice":false,"picks":{},"allowed":[],"scored":false})"},
       {R"(["r",[],"",{}])",
        R"({"repo":"r","offers":[],"decided_by":"","guesses":{},"acted":null,"propensity":null,"slice":false,"picks":{},"allowed":[],"scored":false})"},
       {R"(["r",[],""])", "invalid length 3, expected struct Open with 10 elements"},
       {R"({"repo":"r","offers":[]})", "missing field `guesses`"},
       {R"({"repo":"r"})", "missing field `offers`"},
       {R"({"offers":[],"guesses":{}})", "missing field `repo`"},
       {R"({"repo":"r","offers":[],"guesses":{},"acted":null})",
        R"({"repo":"r","offers":[],"decided_by":"","guesses":{},"acted":null,"propensity":null,"slice":false,"picks":{},"allowed":[],"scored":false})"},
       {R"({"repo":"r","offers":[],"guesses":{"m":[[1,2,0.5]],"a":[]},"acted":2,"propensity":0.25,"slice":true,"picks":{"z":1,"b":0,"z":2},"allowed":[2,0],"scored":true,"decided_by":"bayes"})",
        R"({"repo":"r","offers":[],"decided_by":"bayes","guesses":{"a":[],"m":[{"secs":1.0,"cost":2.0,"p_judges":0.5}]},"acted":2,)"
        R"("propensity":0.25,"slice":true,"picks":{"b":0,"z":2},"allowed":[2,0],"scored":true})"},
       {R"({"repo":"r","offers":[],"guesses":{},"acted":1.5})", "invalid type: floating point `1.5`, expected usize"},
       {R"({"repo":"r","offers":[],"guesses":{},"picks":{"m":-1}})", "invalid value: integer `-1`, expected usize"},
       {R"({"repo":"r","offers":[],"guesses":{},"allowed":[null]})", "invalid type: null, expected usize"},
       {R"({"repo":"r","offers":[],"guesses":{},"slice":null})", "invalid type: null, expected a boolean"},
       {R"({"repo":"r","offers":[],"guesses":{"m":[[1,2]]}})", "invalid length 2, expected struct Guess with 3 elements"},
       {R"({"repo":"r","offers":[],"guesses":{"m":{}}})", "invalid type: map, expected a sequence"}}));
  // `size` and `market` take a plain name or an object with that name and null: `{"gpu":null}`
  // becomes `gpu`. Any other value inside is refused, and so is a second key. Names match by exact
  // case, so `Spot` is unknown. `vcpus` is 32 bits wide: 4294967295 reads and 4294967296 does not.
  // With two variants the refusal joins them with `or` instead of listing them after `one of`.
  out.push_back(kind<Offer>(
      "Offer",
      {{kOfferIn, kOfferOut},
       {R"(["b","small",0,1,2.5,3])", kOfferOut},
       {R"(["b","small",0,1,2.5])", "invalid length 5, expected struct Offer with 15 elements"},
       {R"({"backend":"b","size":"small","start_latency":0,"run_secs":0})", "missing field `cost`"},
       {R"({"backend":"b","start_latency":0,"run_secs":0,"cost":0})", "missing field `size`"},
       {R"({"backend":"b","size":"small","start_latency":0,"run_secs":0,"cost":2.5})",
        "invalid type: floating point `2.5`, expected u64"},
       {R"({"backend":"b","size":"XL","start_latency":0,"run_secs":0,"cost":0})",
        "unknown variant `XL`, expected one of `small`, `medium`, `large`, `xlarge`, `gpu`"},
       {R"({"backend":"b","size":{"gpu":null},"start_latency":1,"run_secs":2.5,"cost":3,"market":{"spot":null},"vcpus":4294967295})",
        R"({"backend":"b","size":"gpu","memory":0,"start_latency":1.0,"run_secs":2.5,"cost":3,"vcpus":4294967295,)"
        R"("ephemeral":false,"price_per_min":0,"min_billed_secs":0,"warm":false,"market":"spot",)"
        R"("interruptions_per_hour":0.0,"observed_hours":0.0,"price_unknown":false})"},
       {R"({"backend":"b","size":"gpu","start_latency":0,"run_secs":0,"cost":0,"vcpus":4294967296})",
        "invalid value: integer `4294967296`, expected u32"},
       {R"({"backend":"b","size":"gpu","start_latency":0,"run_secs":0,"cost":0,"market":"Spot"})",
        "unknown variant `Spot`, expected `on_demand` or `spot`"},
       {R"({"backend":"b","size":"gpu","start_latency":0,"run_secs":0,"cost":0,"market":{"spot":0}})",
        "invalid type: integer `0`, expected unit"},
       {R"({"backend":"b","size":"gpu","start_latency":0,"run_secs":0,"cost":0,"market":{"spot":null,"x":null}})",
        "expected value"},
       {R"({"backend":"b","size":"gpu","start_latency":0,"run_secs":0,"cost":0,"market":5})", "expected value"},
       {R"({"backend":"b","size":"gpu","start_latency":null,"run_secs":0,"cost":0})", "invalid type: null, expected f64"}}));
  // All three fields are required, and null is no substitute for a number.
  out.push_back(kind<Guess>(
      "Guess",
      {{"[1,2,0.5]", R"({"secs":1.0,"cost":2.0,"p_judges":0.5})"},
       {R"({"cost":2,"p_judges":0.5})", "missing field `secs`"},
       {R"({"secs":1,"cost":2})", "missing field `p_judges`"},
       {R"({"secs":1,"cost":null,"p_judges":0.5})", "invalid type: null, expected f64"}}));
  // Values are checked as they are met and missing fields only at the end, so
  // `{"question":"Place"}` complains about the name and not about the seven fields it lacks. An
  // absent `repo` and a null one read the same, and both are written as null.
  out.push_back(kind<Swap>(
      "Swap",
      {{R"({"question":"place",)" + kSwapTail + R"(,"evidence":)" + kEvidenceIn + "}",
        R"({"question":"place","repo":null,)" + kSwapTail + R"(,"evidence":)" + kEvidenceOut + "}"},
       {R"({"question":{"green":null},"repo":null,)" + kSwapTail + R"(,"evidence":)" + kEvidenceIn + "}",
        R"({"question":"green","repo":null,)" + kSwapTail + R"(,"evidence":)" + kEvidenceOut + "}"},
       {R"~(["class","org/a","baseline","bayes","e-detector (live)",9,"f-9",)~" + kEvidenceIn + "]",
        R"({"question":"class","repo":"org/a",)" + kSwapTail + R"(,"evidence":)" + kEvidenceOut + "}"},
       {R"(["place",null,"a","b","r",1,"t"])", "invalid length 7, expected struct Swap with 8 elements"},
       {R"({"question":"Place"})", "unknown variant `Place`, expected one of `place`, `duration`, `green`, `class`, `value`"},
       {R"({"question":"placement"})",
        "unknown variant `placement`, expected one of `place`, `duration`, `green`, `class`, `value`"},
       {R"({"question":"green",)" + kSwapTail + R"(,"evidence":null})", "invalid type: null, expected struct Evidence"},
       {R"({"question":"green",)" + kSwapTail + "}", "missing field `evidence`"},
       {R"({"question":"green",)" + kSwapTail + R"(,"evidence":)" + kEvidenceIn + R"(,"evidence":)" + kEvidenceIn + "}",
        "duplicate field `evidence`"},
       {R"({"question":"green","from":"a","to":"b","reason":"r","trigger":"t","evidence":)" + kEvidenceIn + "}",
        "missing field `at`"},
       {R"({"question":"green","repo":5,)" + kSwapTail + R"(,"evidence":)" + kEvidenceIn + "}",
        "invalid type: integer `5`, expected a string"}}));
  // In the array form the defaulted `runs` and `phase` sit between required fields, so their
  // places must be filled, here with 0 and an empty string. All ten elements are then needed, and
  // nine are refused.
  out.push_back(kind<Evidence>(
      "Evidence",
      {{kEvidenceIn, kEvidenceOut},
       {R"({"units":4,"log_e":5,"log_threshold":3.5,"mean_loss_from":0.25,"mean_loss_to":0.125,"since":7,"replayed":1,"live":3,"later":{"a":[]}})",
        kEvidenceOut},
       {R"({"units":1,"log_e":5,"log_threshold":1,"mean_loss_from":0,"mean_loss_to":0,"since":0,"replayed":0})",
        "missing field `live`"},
       {"[4,0,5,3.5,\"\",0.25,0.125,7,1]", "invalid length 9, expected struct Evidence with 10 elements"},
       {"[4,0,5,3.5,\"\",0.25,0.125,7,1,3]", kEvidenceOut},
       {R"({"units":4,"log_e":null,"log_threshold":3.5,"mean_loss_from":0.25,"mean_loss_to":0.125,"since":7,"replayed":1,"live":3})",
        "invalid type: null, expected f64"}}));
  // A pin's question is plain text here, not one of the known names, so `no such question` reads.
  // Code that uses a pin has to handle a name it does not know.
  out.push_back(kind<Pins>(
      "Pins",
      {{R"({"pins":[]})", R"({"pins":[]})"},
       {"{}", "missing field `pins`"},
       {R"({"pins":null})", "invalid type: null, expected a sequence"},
       {"[]", "invalid length 0, expected struct Pins with 1 element"},
       {R"({"pins":[["no such question","all","why","who",3]]})",
        R"({"pins":[{"question":"no such question","tenant":"all","why":"why","who":"who","at":3}]})"},
       {R"({"pins":[{"question":"place","tenant":"t","why":"w","who":"o"}]})", "missing field `at`"},
       {R"({"pins":[["place","t","w","o"]]})", "invalid length 4, expected struct Pin with 5 elements"},
       {R"({"pins":[{"question":"place","tenant":"t","tenant":"u","why":"w","who":"o","at":1}]})",
        "duplicate field `tenant`"}}));
  // `share` is not held to a range: 1.5 reads and is written back. Whoever uses the share must
  // deal with values above 1.
  out.push_back(kind<Slice>(
      "Slice",
      {{R"({"share":0.1,"why":"w","who":"me","at":5,"later":[1]})", R"({"share":0.1,"why":"w","who":"me","at":5})"},
       {R"({"share":1.5,"why":"w","who":"me","at":5})", R"({"share":1.5,"why":"w","who":"me","at":5})"},
       {"null", "invalid type: null, expected struct Slice"},
       {"[0,\"w\",\"me\"]", "invalid length 3, expected struct Slice with 4 elements"},
       {R"({"why":"w","who":"me","at":5})", "missing field `share`"},
       {R"({"share":"x","why":"w","who":"me","at":5})", "invalid type: string \"x\", expected f64"}}));
  // The text may give the fields in any order; `at` is written first.
  out.push_back(kind<Mark>(
      "Mark",
      {{R"({"id":"f","at":7})", R"({"at":7,"id":"f"})"},
       {R"({"at":7})", "missing field `id`"},
       {"[7]", "invalid length 1, expected struct Mark with 2 elements"}}));
  // `n` is an integer count and the other two are floats, which is why an integer `y` of 2 would
  // come back as `2.0`.
  out.push_back(kind<Bin>(
      "Bin",
      {{R"({"n":3,"p":1.5,"y":2.0})", R"({"n":3,"p":1.5,"y":2.0})"},
       {R"({"n":3,"p":null,"y":2})", "invalid type: null, expected f64"},
       {"[3,1.5]", "invalid length 2, expected struct Bin with 3 elements"},
       {R"({"p":1,"y":2})", "missing field `n`"}}));
  return out;
}

TEST(BoardRecords, EachRecordRefusesWithItsWordsAndWritesBackWhatItRead) {
  // The table lives until the loop ends, as the range expression is bound for its whole run. The
  // failure messages print the input, since the cases have no names of their own.
  for (const Kind& k : kinds()) {
    for (const Case& c : k.cases) {
      EXPECT_EQ(k.reread(c.text), c.expect) << k.name << " from " << c.text;
      // What was written back reads back into the same text.
      if (c.expect.starts_with("{")) {
        // Shows that the written form is a fixed point: defaults already filled in and floats
        // already in their final spelling must not change on a second pass.
        EXPECT_EQ(k.reread(c.expect), c.expect) << k.name << " again from " << c.expect;
      }
    }
  }
}

// The scalars of every field type, the text-level syntax and the position
// every refusal carries.
TEST(BoardRecords, ScalarsAndTheTextAsAWhole) {
  // Accepted values are put in parentheses so they cannot be mistaken for a refusal. What counts
  // is the spelling, not the value: `3e0` and `-0` are floats, and so is 18446744073709551616, one
  // above the largest 64-bit value. Refusals print exponents without a plus sign, `e19`, unlike
  // the writer's `e+19`.
  const std::vector<std::pair<std::string, std::string>> u64s{
      {"3", "(3)"},
      {"0", "(0)"},
      {"18446744073709551615", "(18446744073709551615)"},
      {"3.0", "invalid type: floating point `3.0`, expected u64"},
      {"3e0", "invalid type: floating point `3.0`, expected u64"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64"},
      {"-0", "invalid type: floating point `-0.0`, expected u64"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"null", "invalid type: null, expected u64"},
      {"\"3\"", "invalid type: string \"3\", expected u64"},
      {"true", "invalid type: boolean `true`, expected u64"},
      {"07", "invalid number"},
      {"+3", "expected value"},
      {"3.", "invalid number"},
  };
  for (const auto& [text, expect] : u64s) {
    // The number stands in the middle of the object, so the reader must also find its end
    // correctly before it goes on to `id`.
    const std::string doc = R"({"at":)" + text + R"(,"id":"f"})";
    Result<Mark> m = base::from_json_bytes<Mark>(doc);
    // A refused text is read a second time through `reread`, which drops the position that the
    // error's own message carries.
    const std::string got = m ? "(" + std::to_string(m->at) + ")" : reread<Mark>(doc);
    EXPECT_EQ(got, expect) << text;
  }
  // The seventh element is `vcpus`, so the 32-bit limit holds in the array form as well.
  EXPECT_EQ(reread<Offer>(R"(["b","small",0,1,2.5,3,4294967296])"), "invalid value: integer `4294967296`, expected u32");

  // Floats: an integer converts; the shortest text reads back bit for bit.
  for (double v : {0.1, 1.0 / 3, 1e-7, 1e300, 5e-324, 2.2250738585072014e-308, std::numeric_limits<double>::max(),
                   -0.0, 123456789.125, 0.30000000000000004}) {
    // Uses the same value for `p` and `y`; only `p` is compared below, while the text comparison
    // covers both.
    const std::string text = form::text_of(Bin{1, v, v});
    Result<Bin> back = base::from_json_bytes<Bin>(text);
    // Has to be an assertion that stops the test, as the lines below look into the result.
    ASSERT_TRUE(back) << text;
    // `-0.0 == 0.0` is true, so a lost minus sign would pass the value comparison and needs this
    // check of its own.
    EXPECT_EQ(std::signbit(back->p), std::signbit(v)) << text;
    EXPECT_EQ(back->p, v) << text;
    // Equal values must also give equal text, so that saving a state twice does not change its
    // bytes.
    EXPECT_EQ(form::text_of(*back), text);
  }
  // Decimal texts of every length become the nearest float, as the C
  // library's own conversion gives it.
  SplitMix rng(101);
  // The generator starts from a fixed seed, so a failing text turns up again in the next run. One
  // round in ten may have up to 400 digits, far more than a double holds; the others have at most
  // 25.
  for (int i = 0; i < 3000; ++i) {
    std::string digits;
    const size_t n = 1 + rng.next() % (i % 10 == 0 ? 400 : 25);
    // Leading zeros are stripped afterwards, because `07` is not a JSON number. The stripping
    // leaves at least one digit, so `000` becomes `0`.
    for (size_t d = 0; d < n; ++d) digits += static_cast<char>('0' + rng.next() % 10);
    while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
    std::string text = digits;
    // The insertion point runs from 1 to the number of digits, so a point never comes first, which
    // JSON would refuse, but it may come last.
    if (rng.next() % 2) text.insert(1 + rng.next() % digits.size(), ".");
    // JSON needs a digit after the point, so `12.` becomes `12.5`.
    if (text.back() == '.') text += "5";
    // The exponent runs from -330 to 309, which reaches past both ends of the double range once
    // the digits are counted in.
    if (rng.next() % 2) text += "e" + std::to_string(static_cast<int>(rng.next() % 640) - 330);
    // `strtod` gives infinity on overflow and zero or a tiny value on underflow, so only overflow
    // takes the branch below.
    const double want = std::strtod(text.c_str(), nullptr);
    Result<Bin> got = base::from_json_bytes<Bin>(R"({"n":0,"p":)" + text + R"(,"y":0})");
    // A number too large for a double must be refused, not read as infinity. One too small is
    // still finite and has to be read.
    if (!std::isfinite(want)) {
      EXPECT_FALSE(got) << text;
      continue;
    }
    // The message is built only if the assertion fails, so `error()` is not asked of a successful
    // result.
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    // Compared exactly: one unit off in the last place counts as a wrong conversion.
    EXPECT_EQ(got->p, want) << text;
  }
  // `1e-400` underflows to zero without a refusal. The second number lies just above half of the
  // smallest double, so rounding to the nearest gives `5e-324` and not zero.
  EXPECT_EQ(*base::from_json_bytes<Bin>(R"({"n":0,"p":1e-400,"y":2.4703282292062328e-324})"), (Bin{0, 0.0, 5e-324}));
  EXPECT_EQ(form::text_of(Bin{1, -0.0, 2}), R"({"n":1,"p":-0.0,"y":2.0})");
  // A negative exponent is written without padding and a positive one with a plus sign: `1e-7` and
  // `1e+21`.
  EXPECT_EQ(form::text_of(Bin{1, 1e-7, 1e21}), R"({"n":1,"p":1e-7,"y":1e+21})");
  // Overflow has words of its own, while `NaN` below is no JSON value at all and fails before any
  // number is read.
  EXPECT_EQ(reread<Bin>(R"({"n":1,"p":1e400,"y":0})"), "number out of range");
  EXPECT_EQ(reread<Bin>(R"({"n":1,"p":NaN,"y":0})"), "expected value");
  // Texts: escapes resolved, surrogate pairs included, and written back by
  // the one string rule.
  EXPECT_EQ(reread<Mark>(R"({"at":1,"id":"\u00e9\ud83d\ude00\/\t\u001f"})"), "{\"at\":1,\"id\":\"\xc3\xa9\xf0\x9f\x98\x80/\\t\\u001f\"}");
  EXPECT_EQ(reread<Mark>(R"({"at":1,"id":"\ud83d\u0041"})"), "lone leading surrogate in hex escape");
  EXPECT_EQ(reread<Mark>(R"({"at":1,"id":"\ud83d"})"), "unexpected end of hex escape");
  EXPECT_EQ(reread<Mark>(R"({"at":1,"id":"\x"})"), "invalid escape");
  // An ordinary C++ string is used here so that `\t` is a real tab byte. JSON allows a tab in a
  // string only in its escaped form.
  EXPECT_EQ(reread<Mark>("{\"at\":1,\"id\":\"a\tb\"}"), "control character (\\u0000-\\u001F) found while parsing a string");
  // The byte 0xff cannot occur in UTF-8. Only the refusal is checked here, not its words.
  EXPECT_FALSE(base::from_json_bytes<Mark>("{\"at\":1,\"id\":\"\xff\"}"));

  // Not JSON.
  const std::vector<std::pair<std::string, std::string>> syntax{
      {R"({"at":1,"id":"f",})", "trailing comma"},
      {R"({"at":1 "id":"f"})", "expected `,` or `}`"},
      {R"({"at" 1,"id":"f"})", "expected `:`"},
      {R"({at:1,"id":"f"})", "key must be a string"},
      {R"({'at':1,"id":"f"})", "key must be a string"},
      {R"({"at":1,"id":"f"} // later)", "trailing characters"},
      {R"({"at":1,"id":"f")", "EOF while parsing an object"},
      {R"({"at":1,"id":"f)", "EOF while parsing a string"},
      {R"({"at":)", "EOF while parsing a value"},
      {R"({"at":1,"id":"f","x":[1,2})", "expected `,` or `]`"},
      {R"({"at":1,"id":"f","x":[1,2)", "EOF while parsing a list"},
      {R"({"at":1,"id":"f","x":nul})", "expected ident"},
      {R"({"at":1,"id":"f","x":tru})", "expected ident"},
      {"", "EOF while parsing a value"},
  };
  // The field `x` is unknown to a mark and its value is skipped, yet the skipping still parses it:
  // `nul`, `tru` and a list closed by a brace are refused.
  for (const auto& [text, expect] : syntax) EXPECT_EQ(reread<Mark>(text), expect) << text;

  // The position: line from 1, column in bytes of that line.
  Result<Kept> bad = read_kept_text("{\n  \"head\": {},\n  \"board\": 5\n}");
  // Stops the test here, since `error()` below needs a failed result.
  ASSERT_FALSE(bad);
  // The column points at the value itself: two spaces, seven characters of `"board"`, the colon
  // and a space come before the 5, which puts it at 12.
  EXPECT_EQ(bad.error().message(), "invalid type: integer `5`, expected struct Board at line 3 column 12");
  bad = read_kept_text("{\"head\":{}}");
  ASSERT_FALSE(bad);
  // A missing field is known only when the object closes, so the position is that of the final
  // brace, the eleventh byte.
  EXPECT_EQ(bad.error().message(), "missing field `board` at line 1 column 11");
}

// A fully filled board, a text for every record of it.
Kept filled_kept() {
  // Names, numbers and texts are picked for the readers and writers only; nothing here has to make
  // sense as a real state. A new field in any record should get a value other than its default
  // here, or losing it would go unnoticed in the tests that use this state.
  Kept k;
  k.head.learned = Mark{86400, "f-1"};
  k.head.progress = Progress{true, 86400, 3, 3};
  k.head.models = {"baseline@3", "bayes@6"};
  k.head.learners = {"sizing@1"};
  Board& b = k.board;
  // Given out of order: the set is written with `baseline@3` first.
  b.installed = {"bayes@6", "baseline@3"};
  // Week 12 is added before week 3 and is written after it. The key with a space shows that the
  // inner keys are free text.
  b.weeks[12]["x 3"] = 3;
  b.weeks[3]["y"] = 1;
  // Fills two seats alike, with `value` first although `place` is the one written first.
  for (DecisionType q : {DecisionType::value, DecisionType::place}) {
    Seat& s = seat_mut(b, q);
    s.units = 2;
    s.runs = 3;
    s.censored = 1;
    s.tenant.champion = "bayes";
    s.tenant.since = 7;
    // The values follow the order of the written record: units, runs, log_e, log_threshold, phase,
    // the two mean losses, since, replayed, live.
    s.tenant.evidence = Evidence{5, 5, 6.2, 5.9, "live", 0.4, 0.1, 1, 0, 5};
    Pair& p = s.tenant.pairs["baseline"];
    // `live` and `placebo` get values while `replay` stays empty, so both a filled and an empty
    // detector are written.
    p.live = Detector{{1, 2.5, 1e-7}, 3};
    p.placebo = Detector{{0.5}, 1};
    p.screened = 4;
    p.live_since = 5;
    // Only `diverged` is set in this scope, so its other fields go through the text as nulls,
    // zeros and an empty map.
    s.repos["org/a"].diverged = "a rebuild at 9 found x";
    Score& sc = s.scores["bayes"];
    sc.n = 4;
    sc.sum = 1.25;
    // Only one of the ten counts is set, so a shift in the array would show up in the comparison.
    sc.dist.pit[3] = 2;
    sc.calib.bins.push_back(Bin{3, 0.25, 0.5});
    s.ope["bayes@6"] = Ope{1, 1, 1, 2.0, 4.0, 1e6, -0.5};
    s.logged = Ope{2, 0, 0, 1, 1, 1, 1};
    s.ledger.backends["b"] = LedgerBackend{4, 3, 2e6, 40, 400};
    s.ledger.policies["baseline"] = Policy{10, 5e6, 6000};
    s.versus["bayes"] = Versus{2, 1.5, 1.0, 0.25, 0.01};
  }
  Swap w{DecisionType::green, "org/a", "baseline", "bayes", "e-detector (live)", 9, "f-9",
         Evidence{5, 0, 6.2, 5.9, "", 0.4, 0.1, 1, 0, 5}};
  b.swaps = {w, w};
  // One swap keeps its repo and the other has none, which covers both the text and the null.
  b.swaps[1].repo.reset();
  Open o;
  o.repo = "org/a";
  // Designated initializers must follow the order in which the fields are declared. Both enums and
  // all three flags are given here.
  o.offers = {Offer{.backend = "b", .size = Size::xlarge, .memory = 8, .start_latency = 1, .run_secs = 0.1,
                    .cost = 3, .vcpus = 4, .ephemeral = true, .price_per_min = 2, .min_billed_secs = 60,
                    .warm = true, .market = Market::spot, .interruptions_per_hour = 0.5,
                    .observed_hours = 10, .price_unknown = true}};
  o.decided_by = "bayes@6";
  o.guesses["bayes@6"] = {Guess{1.5, 2, 0.9}};
  // A present zero, which must come back as zero and not as none.
  o.acted = 0;
  o.propensity = 0.25;
  o.slice = true;
  o.picks["bayes@6"] = 0;
  o.allowed = {0};
  o.scored = true;
  b.open["d-1"] = o;
  // This entry has nothing but a repo, so the defaults of an open record are written and read back
  // too.
  b.open["d-0"].repo = "org/b";
  // Lists `d-1` before `d-0`, the reverse of key order, so sorting this list by mistake would be
  // noticed.
  b.open_order = {"d-1", "d-0"};
  b.rated.push_back(Rated{"d-1", "p", o.offers, 0});
  // The sample holds a quote, a line feed and a control byte, all of which have to be escaped in
  // the text.
  b.signatures["fp"] = Failure{"org/a", "test", "red", "fp", "sample \"x\"\n\x01", "yours"};
  b.starts["run"] = 5;
  b.start_order = {"run"};
  Gathered g;
  g.question = DecisionType::green;
  g.repo = "org/a";
  // The second run is an empty map, which must stay in the list and not be dropped.
  g.runs = {{{"bayes", 3.0}, {"baseline", 0.5}}, {}};
  g.replayed = {"bayes"};
  g.versions = {{"bayes", 6}};
  g.last = 8;
  g.trigger = "t";
  // The key contains zero bytes, so the length is given: 5 + 1 + 5 + 1 + 1 = 13. Without it the
  // string would end after `green`. The zero bytes must survive as escaped characters in a JSON
  // key.
  b.gathering[std::string("green\0org/a\0x", 13)] = g;
  b.gathering["none"].repo = "r";
  b.next_sweep = 3600;
  b.coverage.seen["check_end"][3] = 4;
  b.coverage.carried["check_end.seconds"][10] = 2;
  k.models["baseline"] = nlohmann::json::object({{"checks", nlohmann::json::object()}});
  // Holds an integer, a negative one, a float, null and a text, so the free values of `models`
  // cover several JSON types.
  k.models["other"] = nlohmann::json::array({1, -2, 2.5, nullptr, "x"});
  return k;
}

// Takes the three parts out of the state and writes them through the same call the state's own
// text uses, so its result can be read by `read_kept_text`.
std::string kept_text(const Kept& k) {
  std::string text;
  TextOut out(text);
  write_kept_text(out, k.head, k.board, k.models);
  return text;
}

TEST(BoardRecords, FilledStateReadsBackEqualAndWritesTheSameBytes) {
  const Kept k = filled_kept();
  const std::string text = kept_text(k);
  Result<Kept> back = read_kept_text(text);
  ASSERT_TRUE(back) << back.error().message() << "\n" << text;
  // Equality of the records alone would miss a change in spelling or order, and equal text alone
  // would miss a field the writer leaves out, so both are compared.
  EXPECT_EQ(*back, k);
  EXPECT_EQ(kept_text(*back), text);
  // The state must stay on one line. The line feed in the filled failure sample makes this a real
  // check of the escaping.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Swaps written as the value form list the keys in byte order.
  EXPECT_EQ(value_text(swap_to_value(k.board.swaps[1])),
            R"({"at":9,"evidence":{"live":5,"log_e":6.2,"log_threshold":5.9,"mean_loss_from":0.4,"mean_loss_to":0.1,)"
            R"("phase":"","replayed":0,"runs":0,"since":1,"units":5},"from":"baseline","question":"green",)"
            R"~("reason":"e-detector (live)","repo":null,"to":"bayes","trigger":"f-9"})~");
  // Eight keys with the null `repo` counted, and below ten with the empty `phase`: empty values
  // are kept, not left out.
  EXPECT_EQ(swap_to_value(k.board.swaps[1]).size(), 8u);
  EXPECT_EQ(evidence_to_value(k.board.swaps[1].evidence).size(), 10u);
  // A propensity that is not finite is written null and reads back as none.
  Open o;
  // JSON has no way to write infinity. Nothing else is set in the record, so once the propensity
  // is lost it must equal a default one.
  o.propensity = std::numeric_limits<double>::infinity();
  EXPECT_EQ(*base::from_json_bytes<Open>(form::text_of(o)), Open{});
}

// Random damage: values of every shape put in place of one node of a valid
// state, and the text cut or one byte changed. No reader crashes; each
// refusal is one of the frame's texts with its position; whatever reads
// writes a text that reads back equal.
nlohmann::json junk(SplitMix& rng, int depth) {
  // Mostly real field and question names, so that random objects get past the first key check and
  // into the nested readers. `7` and `-3` serve the maps keyed by number, one as a valid key and
  // one as a refused one.
  static const std::array<std::string, 16> keys{"n",     "r",      "pairs", "tenant", "place",  "green",
                                                "7",     "-3",     "seen",  "repo",   "offers", "guesses",
                                                "units", "evidence", "question", "head"};
  return testing::random_json(rng, depth, keys, true);
}

void damage(nlohmann::json& v, SplitMix& rng) {
  // The pointer leads into `v` itself, so the assignment below replaces that node, with all it
  // holds, in place.
  nlohmann::json* at = testing::random_node(v, rng, 6);
  *at = junk(rng, 2);
}

bool frame_text(const std::string& m) {
  // Only the beginnings are compared, so `trailing c` covers both the comma and the characters. A
  // reader that gains a new kind of refusal needs its opening words added here, or the random
  // tests will report it as unknown.
  for (std::string_view p : {"invalid type: ", "invalid value: ", "invalid length ", "missing field `",
                             "duplicate field `", "unknown variant `", "invalid number", "EOF while parsing",
                             "expected ", "trailing c", "key must be a string", "number out of range",
                             "invalid escape", "invalid unicode", "lone leading", "unexpected end of hex",
                             "control character", "recursion limit", "invalid UTF-8"})
    if (m.starts_with(p)) return m.find(" at line ") != std::string::npos;
  // Reached when no beginning fits, for example when the text of some other kind of error comes
  // through.
  return false;
}

TEST(BoardRecords, DamagedTextsNeverCrashAReader) {
  const std::string valid = kept_text(filled_kept());
  const nlohmann::json tree = nlohmann::json::parse(valid);
  // The fixed seed makes the damage, and so both counts at the end, the same in each run.
  SplitMix rng(36);
  size_t refused = 0;
  size_t read = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    // The three kinds of damage take turns, a thousand rounds each.
    switch (i % 3) {
      case 0: {
        // A fresh copy for each round, so that damage does not pile up from one round to the next.
        nlohmann::json v = tree;
        damage(v, rng);
        // Puts the keys in byte order rather than record order, so this branch also shows that
        // fields may come in any order.
        text = v.dump();
        break;
      }
      case 1:
        // The length is at most one less than the whole, so the closing brace is missing each time
        // and the text must be refused. It may also be empty.
        text = valid.substr(0, rng.next() % valid.size());
        break;
      default: {
        text = valid;
        // There are 17 characters to choose from, so the closing zero of the literal is not
        // picked. The last one, 0x80, is not valid UTF-8 by itself. Since C++17 the right side is
        // evaluated first, which fixes the order of the two random draws. The change may fall
        // inside a string or put back the same byte, so some of these texts still read.
        text[rng.next() % text.size()] = "{}[],:\"0-9.e\\ xn\x80"[rng.next() % 17];
        break;
      }
    }
    Result<Kept> k = read_kept_text(text);
    if (!k) {
      // A refusal must be one of the known texts and carry its position; any other message fails
      // the test.
      EXPECT_TRUE(frame_text(k.error().message())) << k.error().message();
      ++refused;
      continue;
    }
    ++read;
    const std::string again = kept_text(*k);
    Result<Kept> back = read_kept_text(again);
    // What was read from a damaged text may hold odd values, but the writer must still turn it
    // into a text the reader accepts.
    ASSERT_TRUE(back) << back.error().message() << "\n" << again;
    EXPECT_EQ(*back, *k);
    EXPECT_EQ(kept_text(*back), again);
  }
  // Guards the test itself: the cut texts alone give 1000 refusals, so at least 501 more must come
  // from the other two branches, and the next line demands that enough texts are read for the
  // round trip to be tried.
  EXPECT_GT(refused, 1500u);
  EXPECT_GT(read, 100u);
  // Each record's own reader over the junk values alone.
  const std::vector<Kind> readers = kinds();
  for (int i = 0; i < 2000; ++i) {
    // The same junk goes to each reader in turn, most of which were not meant for its shape.
    const std::string text = junk(rng, 0).dump();
    for (const Kind& k : readers) {
      const std::string got = k.reread(text);
      if (!got.starts_with("{")) {
        // `reread` has dropped the position, so the words that `frame_text` looks for are added
        // back before the check.
        EXPECT_TRUE(frame_text(got + " at line ")) << k.name << ": " << got;
      }
    }
  }
}

}  // namespace detail_board_records_test
}  // namespace halvorix::brain
