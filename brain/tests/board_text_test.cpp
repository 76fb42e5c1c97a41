// The board's text: what brain/state.json and the install's slice file may
// hold, what each record refuses and with which words, and that a written
// state reads back equal and writes the same bytes again.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "brain/board_form.hpp"
#include "brain/board_text.hpp"
#include "brain/state.hpp"

namespace halvorix::brain {
namespace {

// The reading error of a text as a record, without its position; "(read)"
// when it reads.
template <class T>
std::string refusal(std::string_view text) {
  // The result is kept whole because both outcomes matter: success gives the fixed word, failure
  // still has to be asked for its payload.
  Result<T> r = base::from_json<T>(text);
  if (r) return "(read)";
  // The `template` keyword is needed here: the type of `r` depends on T, so without it the `<`
  // after payload_as would parse as less-than.
  const auto* info = r.error().template payload_as<base::JsonErrorInfo>();
  // An error that carries no JsonErrorInfo falls back to its plain message, so a failing
  // comparison still prints something to go by.
  return info ? info->text : r.error().message();
}

// The smallest board that reads as an object: eight of the thirteen fields, each empty. It is also
// spliced as the `board` value into the whole-state texts below, so a new required field in Board
// has to be added here too.
std::string empty_board() {
  return R"({"seats":{},"installed":[],"swaps":[],"weeks":{},"open":{},"open_order":[],"rated":[],"signatures":{}})";
}

// One row of a table: `what` is printed only when the row fails, `text` is what gets read, and
// `expect` is compared word for word with what refusal() returns. `text` owns its characters
// because some rows are built at run time by empty_board().
struct Case {
  std::string_view what;
  std::string text;
  std::string expect;
};

// The wording is pinned exactly, so rephrasing an error, renaming a field or reordering a record's
// fields makes rows fail here. The rows try records both as objects with named fields and as
// arrays, where position decides the field.
TEST(BoardText, RecordsRefuseWhatTheirFormsDoNotAllow) {
  const std::string scope = R"({"pairs":{}})";
  // Five of Pair's thirteen fields are enough in the object form, and each of the two detectors
  // inside needs both `r` and `n`.
  const std::string pair_min = R"({"n":0,"sum_champion":0,"sum_challenger":0,"live":{"r":[],"n":0},"replay":{"r":[],"n":0}})";
  // Nothing in a Head is required, so both empty forms read. The wording separates kind from
  // range: 7.0 is an "invalid type" for a whole-number field although its value is whole, while -1
  // is an integer of the right kind and so an "invalid value".
  const std::vector<Case> heads{
      {"head as an empty object", "{}", "(read)"},
      {"head as an empty array", "[]", "(read)"},
      {"head with a through of 7.0", R"({"progress":{"caught_up":false,"through":7.0,"days_done":0,"days_total":0}})",
       "invalid type: floating point `7.0`, expected u64"},
      {"progress as three values", R"({"progress":[false,null,0]})",
       "invalid length 3, expected struct Progress with 4 elements"},
      {"days_done below 0", R"({"progress":{"caught_up":true,"days_done":-1,"days_total":0}})",
       "invalid value: integer `-1`, expected usize"},
      {"caught_up a text", R"({"progress":{"caught_up":"yes","days_done":0,"days_total":0}})",
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const Case& c : heads) EXPECT_EQ(refusal<Head>(c.text), c.expect) << c.what;

  // As an array, the required fields come first and the last five may be cut off, so eight values
  // read and seven do not. A fourteenth value is not a length error: the record is complete after
  // thirteen, and what follows is reported as trailing characters. With several fields missing,
  // the first in field order is named, hence `seats`. Names of choices are case-sensitive, so
  // `Place` is unknown.
  const std::vector<Case> boards{
      {"the eight required fields alone", empty_board(), "(read)"},
      {"no rated", R"({"seats":{},"installed":[],"swaps":[],"weeks":{},"open":{},"open_order":[],"signatures":{}})",
       "missing field `rated`"},
      {"neither seats nor rated", R"({"installed":[]})", "missing field `seats`"},
      {"as an array of eight", R"([{},[],[],{},{},[],[],{}])", "(read)"},
      {"as an array of seven", R"([{},[],[],{},{},[],[]])",
       "invalid length 7, expected struct Board with 13 elements"},
      {"as an array of fourteen", R"([{},[],[],{},{},[],[],{},{},[],{},0,{"seen":{},"carried":{}},1])",
       "trailing characters"},
      {"a weeks key that is no number", R"([{},[],[],{"w":{}},{},[],[],{}])",
       "invalid value: expected key to be a number in quotes"},
      {"a seat under Place", R"([{"Place":{}},[],[],{},{},[],[],{}])",
       "unknown variant `Place`, expected one of `place`, `duration`, `green`, `class`, `value`"},
  };
  for (const Case& c : boards) EXPECT_EQ(refusal<Board>(c.text), c.expect) << c.what;

  // A repeated field is refused as soon as it is met, which is why the row with two tenants
  // reports the duplicate and not the missing `repos`. `logged` may be left out, but leaving out
  // is not the same as null: a null there is refused.
  const std::vector<Case> seats{
      {"four fields", R"({"tenant":{"pairs":{}},"repos":{},"scores":{},"units":0})", "(read)"},
      {"as four values", R"([{"pairs":{}},{},{},0])", "(read)"},
      {"as three values", R"([{"pairs":{}},{},{}])", "invalid length 3, expected struct Seat with 10 elements"},
      {"no repos and no units", R"({"tenant":{"pairs":{}},"scores":{}})", "missing field `repos`"},
      {"two tenants", R"({"tenant":{"pairs":{}},"tenant":{"pairs":{}}})", "duplicate field `tenant`"},
      {"units written 3.0", R"({"tenant":{"pairs":{}},"repos":{},"scores":{},"units":3.0})",
       "invalid type: floating point `3.0`, expected u64"},
      {"a null logged", R"({"tenant":{"pairs":{}},"repos":{},"scores":{},"units":0,"logged":null})",
       "invalid type: null, expected struct Ope"},
  };
  for (const Case& c : seats) EXPECT_EQ(refusal<Seat>(c.text), c.expect) << c.what;

  EXPECT_EQ(refusal<Scope>(scope), "(read)");
  EXPECT_EQ(refusal<Scope>("{}"), "missing field `pairs`");
  // In an object `champion` may be absent, as the line with `pairs` alone shows, but in an array
  // its place must be filled, so an empty array already stops at length 0.
  EXPECT_EQ(refusal<Scope>("[]"), "invalid length 0, expected struct Scope with 10 elements");
  // The length named is the position where reading stopped, not the count of values given. Here
  // null fills position 0, positions 1 and 2 may be missing, and position 3, `pairs`, may not, so
  // one value yields "length 3".
  EXPECT_EQ(refusal<Scope>("[null]"), "invalid length 3, expected struct Scope with 10 elements");
  EXPECT_EQ(refusal<Scope>(R"(["bayes",7,null,{}])"), "(read)");
  EXPECT_EQ(refusal<Scope>(R"({"champion":5,"pairs":{}})"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(refusal<Pair>(pair_min), "(read)");
  // The same counting as for Scope: the 5 fills position 0, position 1 may be missing, and
  // position 2 is the first that may not.
  EXPECT_EQ(refusal<Pair>("[5]"), "invalid length 2, expected struct Pair with 13 elements");
  EXPECT_EQ(refusal<Pair>(R"({"n":0,"sum_champion":0,"sum_challenger":0,"live":{"r":[],"n":0}})"),
            "missing field `replay`");
  // A number field takes no null, even inside a list.
  EXPECT_EQ(refusal<Detector>(R"({"r":[null],"n":0})"), "invalid type: null, expected f64");
  EXPECT_EQ(refusal<Detector>("[[]]"), "invalid length 1, expected struct Detector with 2 elements");

  EXPECT_EQ(refusal<Score>("[0,0.0,0,0]"), "(read)");
  EXPECT_EQ(refusal<Score>("[0,0.0,0]"), "invalid length 3, expected struct Score with 12 elements");
  EXPECT_EQ(refusal<Score>(R"({"n":0,"replayed":0})"), "missing field `sum`");
  // `pit` has a fixed size of ten, so a shorter list is refused instead of being filled up with
  // zeros.
  EXPECT_EQ(refusal<DistCalib>(R"({"pit":[1,2,3],"n":0,"in50":0,"in80":0,"width50":0,"width80":0})"),
            "invalid length 3, expected an array of length 10");
  EXPECT_EQ(refusal<Versus>("[0,0,0,0]"), "invalid length 4, expected struct Versus with 5 elements");

  EXPECT_EQ(refusal<Open>(R"({"repo":"r","offers":[],"guesses":{}})"), "(read)");
  EXPECT_EQ(refusal<Open>(R"(["r",[],""])"), "invalid length 3, expected struct Open with 10 elements");
  EXPECT_EQ(refusal<Open>(R"({"repo":"r","offers":[],"guesses":{},"acted":1.5})"),
            "invalid type: floating point `1.5`, expected usize");
  EXPECT_EQ(refusal<Offer>(R"({"backend":"b","size":"small","start_latency":0,"run_secs":0})"),
            "missing field `cost`");
  EXPECT_EQ(refusal<Offer>(R"({"backend":"b","size":"XL","start_latency":0,"run_secs":0,"cost":0})"),
            "unknown variant `XL`, expected one of `small`, `medium`, `large`, `xlarge`, `gpu`");
  // 4294967296 is 2 to the power of 32, one more than a u32 can hold. It is refused and not
  // wrapped round to 0.
  EXPECT_EQ(refusal<Offer>(R"({"backend":"b","size":"gpu","start_latency":0,"run_secs":0,"cost":0,"vcpus":4294967296})"),
            "invalid value: integer `4294967296`, expected u32");
  // A market is written as a bare name, as in `"market":"spot"`. Written as an object key instead,
  // it may not carry a number.
  EXPECT_EQ(refusal<Offer>(R"({"backend":"b","size":"gpu","start_latency":0,"run_secs":0,"cost":0,"market":{"spot":0}})"),
            "invalid type: integer `0`, expected unit");

  // The null in second place is accepted and the error is about the missing eighth value. The
  // object form further down leaves that second field out altogether.
  EXPECT_EQ(refusal<Swap>(R"(["place",null,"a","b","r",1,"t"])"), "invalid length 7, expected struct Swap with 8 elements");
  // An unknown name is reported when it is read, before any check for the other fields, all of
  // which are missing here.
  EXPECT_EQ(refusal<Swap>(R"({"question":"placement"})"),
            "unknown variant `placement`, expected one of `place`, `duration`, `green`, `class`, `value`");
  EXPECT_EQ(refusal<Swap>(R"({"question":"green","from":"a","to":"b","reason":"r","at":1,"trigger":"t","evidence":null})"),
            "invalid type: null, expected struct Evidence");
  EXPECT_EQ(refusal<Evidence>(R"({"units":1,"log_e":5,"log_threshold":1,"mean_loss_from":0,"mean_loss_to":0,"since":0,"replayed":0})"),
            "missing field `live`");
  EXPECT_EQ(refusal<Gathered>(R"([null,"r",[],[],{},0])"), "invalid length 6, expected struct Gathered with 7 elements");
  // The null sits inside one run's map, so the refusal comes from the innermost value and names
  // neither `runs` nor the key.
  EXPECT_EQ(refusal<Gathered>(R"({"repo":"r","runs":[{"a":null}],"replayed":[],"versions":{},"last":0,"trigger":""})"),
            "invalid type: null, expected f64");
  EXPECT_EQ(refusal<Rated>(R"(["d",  "p", [], -1])"), "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(refusal<Coverage>(R"({"seen":{}})"), "missing field `carried`");
  EXPECT_EQ(refusal<Mark>(R"({"at":7})"), "missing field `id`");
  EXPECT_EQ(refusal<Bin>(R"({"n":3,"p":null,"y":2})"), "invalid type: null, expected f64");
  EXPECT_EQ(refusal<Ledger>(R"({"backends":{}})"), "missing field `policies`");
  // The words say `Backend` although the C++ type is LedgerBackend: the name in a message belongs
  // to the record's form, not to the type.
  EXPECT_EQ(refusal<LedgerBackend>("[0,0,0,0]"), "invalid length 4, expected struct Backend with 5 elements");
}

TEST(BoardText, WholeStateTexts) {
  const std::string board = empty_board();
  // What stands under a model's name is free-form JSON, so this one mixes integers, a fraction,
  // null and an object whose keys are out of order.
  const std::string kept = R"({"head":{},"board":)" + board + R"(,"models":{"x":[1,-2,2.5,{"b":null,"a":"t"}]}})";
  ASSERT_TRUE(read_kept_text(kept)) << read_kept_text(kept).error().message();
  // White space before and after the record is allowed; anything else after its end, even a second
  // complete object, is refused by the next two checks.
  EXPECT_TRUE(read_kept_text(" \n" + kept + "\r\n\t"));
  EXPECT_FALSE(read_kept_text(kept + ","));
  EXPECT_FALSE(read_kept_text(kept + "{}"));
  EXPECT_FALSE(read_kept_text(""));
  EXPECT_FALSE(read_kept_text("{}"));
  // A second `board` is refused even though it equals the first; neither the earlier nor the later
  // one silently wins.
  EXPECT_FALSE(read_kept_text(R"({"head":{},"board":)" + board + R"(,"board":)" + board + R"(,"models":{}})"));
  EXPECT_FALSE(read_kept_text(R"({"head":{},"board":)" + board + R"(,"models":null})"));
  // An unknown key is skipped whatever it holds; its nesting is not counted.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  // The 200 open brackets are well past the limit of 127 tested below, so this passes only while
  // skipped values stay out of the depth count.
  EXPECT_TRUE(read_kept_text(R"({"later":)" + deep + R"(,"head":{},"board":)" + board + R"(,"models":{}})"));
  // 127 levels open at the deepest point read; 128 do not.
  auto nested = [&](size_t levels) {
    // For 127 levels this gives 125 brackets, plus the two objects around them. `levels` must be
    // at least 2, or the unsigned subtraction wraps to a huge count.
    const size_t inner = levels - 2;  // the top record and `models`
    return R"({"head":{},"board":)" + board + R"(,"models":{"m":)" + std::string(inner, '[') +
           std::string(inner, ']') + "}}";
  };
  EXPECT_TRUE(read_kept_text(nested(127)));
  EXPECT_FALSE(read_kept_text(nested(128)));
}

// Fills a state with values that are easy to lose in text, then checks both equality after reading
// and identical bytes after a second write. A field added to one of these records is covered only
// if it is given a value other than its default here.
TEST(BoardText, WrittenStatesReadBackAndWriteTheSameBytes) {
  Kept k;
  k.head.learned = Mark{86400, "f-1"};
  k.head.progress = Progress{true, 86400, 3, 3};
  k.head.models = {"baseline@3", "bayes@6"};
  Board& b = k.board;
  // Given out of order on purpose: the written text is expected to list baseline first.
  b.installed = {"bayes@6", "baseline@3"};
  // The outer key is a number, which JSON cannot have as a key, so it has to come out as the text
  // "12" and be read back as a number.
  b.weeks[12]["x 3"] = 3;
  // This is a reference into `b`, so everything set through `place` lands in the board that is
  // written below.
  Seat& place = seat_mut(b, DecisionType::place);
  place.units = 2;
  place.tenant.champion = "bayes";
  place.tenant.since = 7;
  place.tenant.evidence = Evidence{5, 5, 6.2, 5.9, "live", 0.4, 0.1, 1, 0, 5};
  // The very small and very large values have to survive exactly; a writer that rounded to a few
  // digits or to fixed notation would break the equality.
  place.tenant.pairs["baseline"].live = Detector{{1, 2.5, 1e-7, 1e300, 0, 0, 0}, 3};
  place.tenant.pairs["baseline"].screened = 4;
  place.repos["org/a"].diverged = "a rebuild at 9 found x without evidence of its own; y kept";
  place.scores["bayes"].dist.pit[3] = 2;
  calib_observe(place.scores["bayes"].calib, 0.25, true);
  place.ope["bayes@6"] = Ope{1, 1, 1, 2.0, 4.0, 1e6, -0.5};
  place.ledger.backends["b"] = LedgerBackend{4, 3, 2e6, 40, 400};
  place.ledger.policies["baseline"] = Policy{10, 5e6, 6000};
  place.versus["bayes"] = Versus{2, 1.5, 1.0, 0.25, 0.01};
  Swap s;
  s.question = DecisionType::place;
  s.from = "baseline";
  s.to = "bayes";
  s.reason = "e-detector (live)";
  s.at = 9;
  s.trigger = "usage:r";
  // Copies the evidence set on the tenant above, which must stay set before this line, since an
  // empty optional may not be dereferenced.
  s.evidence = *place.tenant.evidence;
  b.swaps.push_back(s);
  Open o;
  o.repo = "org/a";
  Offer offer;
  offer.backend = "b";
  offer.market = Market::spot;
  offer.run_secs = 0.1;
  o.offers = {offer};
  o.guesses["bayes@6"] = {Guess{1.5, 2, 0.9}};
  o.acted = 0;
  o.propensity = 0.25;
  o.picks["bayes@6"] = 0;
  o.allowed = {0};
  b.open["d-1"] = o;
  b.open_order = {"d-1"};
  b.rated.push_back(Rated{"d-1", "p", {offer}, 0});
  // The quotes and the line break in the sample must be escaped; the checks on the finished text
  // look for both.
  b.signatures["fp"] = Failure{"org/a", "test", "red", "fp", "sample \"x\"\n", "yours"};
  b.starts["run"] = 5;
  b.start_order = {"run"};
  Gathered g;
  g.question = DecisionType::green;
  g.repo = "org/a";
  g.runs = {{{"bayes", 3.0}, {"baseline", 0.5}}};
  g.replayed = {"bayes"};
  g.versions = {{"bayes", 6}};
  g.last = 8;
  g.trigger = "t";
  // The key contains zero bytes, so its length is passed explicitly: 5 + 1 + 5 + 1 + 1 = 13.
  // Without it the string would end at the first zero byte and be just "green". The reader and
  // writer must carry such bytes through as well.
  b.gathering[std::string("green\0org/a\0x", 13)] = g;
  b.next_sweep = 3600;
  b.coverage.seen["check_end"][3] = 4;
  b.coverage.carried["check_end.seconds"][3] = 2;
  k.models["baseline"] = nlohmann::json::object({{"checks", nlohmann::json::object()}});

  std::string text;
  TextOut out(text);
  write_kept_text(out, k.head, k.board, k.models);
  Result<Kept> back = read_kept_text(text);
  // Stops the test on failure, because the lines below dereference `back`.
  ASSERT_TRUE(back) << back.error().message() << "\n" << text;
  EXPECT_EQ(*back, k);
  std::string again;
  TextOut out2(again);
  write_kept_text(out2, back->head, back->board, back->models);
  // Equality of the values alone would not show a changed key order or number format; comparing
  // the bytes of a second write does.
  EXPECT_EQ(again, text);
  // The whole state is one line. The sample's own line break must not appear raw either, only as a
  // backslash and an n.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find(R"("sample":"sample \"x\"\n")"), std::string::npos);
  EXPECT_NE(text.find(R"("installed":["baseline@3","bayes@6"])"), std::string::npos);
  EXPECT_NE(text.find(R"("weeks":{"12":{"x 3":3}})"), std::string::npos);
  EXPECT_NE(text.find(R"("market":"spot")"), std::string::npos);

  // A fresh state's text: no mark, not caught up, the identities of the
  // models just built, an empty board and every model's state.
  const BrainState fresh = fresh_brain_state(board_models(), side_models());
  const std::string fresh_text = brain_state_text(fresh);
  // Only the beginning is compared, since the models' own states follow. `learned` and `through`
  // are written as null when unset and not left out, and the order of the identities is part of
  // the expectation.
  EXPECT_TRUE(fresh_text.starts_with(
      R"({"head":{"learned":null,"progress":{"caught_up":false,"through":null,"days_done":0,"days_total":0},)"
      R"("models":["baseline@3","bayes@6","gbm@4","minute@1","clim@2","pers@2"],"learners":["failtext@2","sizing@1"]},"board":{"seats":{},"installed":[],"swaps":[],)"))
      << fresh_text;
  // The restore is handed newly built models and learners, so what is equal afterwards came
  // through the text or is the same when freshly built.
  std::optional<Restored> restored = restore_brain_state(board_models(), side_models(), fresh_text);
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->current);
  EXPECT_EQ(brain_state_text(restored->state), fresh_text);
}

TEST(BoardText, RestoreKeepsOnlyTheModelsOfThisVersion) {
  const std::string fresh = brain_state_text(fresh_brain_state(board_models(), side_models()));
  auto restored_with = [&](std::string text) {
    return restore_brain_state(board_models(), side_models(), text);
  };
  // An older bayes: left out, and the state is not current.
  std::string older = fresh;
  // The first match is the entry in the head's list, which comes before the board and the models'
  // states. Old and new identity are both seven characters, so the rest of the text stays as it
  // was.
  older.replace(older.find("bayes@6"), 7, "bayes@5");
  auto r = restored_with(older);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->current);
  // Six models less bayes. This must hold before the lines below index into the list, where gbm
  // has moved up into the place bayes had.
  ASSERT_EQ(r->state.models.size(), 5u);
  EXPECT_EQ(r->state.models[0]->name(), "baseline");
  EXPECT_EQ(r->state.models[1]->name(), "gbm");
  // The head is rebuilt from what was actually restored, so neither bayes@5 nor bayes@6 is listed.
  EXPECT_EQ(r->state.head.models, (std::vector<std::string>{"baseline@3", "gbm@4", "minute@1", "clim@2", "pers@2"}));
  // A model that no factory makes listed in the head: every model restored,
  // but not current.
  std::string extra = fresh;
  // The closing bracket is part of the search text, nine characters in all, so the match is the
  // end of the models list and the extra name goes in just before it.
  extra.replace(extra.find(R"("pers@2"])"), 9, R"("pers@2","gone@1"])");
  r = restored_with(extra);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->current);
  EXPECT_EQ(r->state.models.size(), 6u);
  // Not JSON, or a missing field: nothing.
  EXPECT_FALSE(restored_with("{\"head\""));
  EXPECT_FALSE(restored_with("{\"head\":{},\"models\":{}}"));
}

TEST(BoardText, SliceDocuments) {
  // The unknown key `later` is skipped here too, although it holds a list.
  Result<Slice> s = read_slice_text(R"({"share":0.1,"why":"w","who":"me","at":5,"later":[1]})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->share, 0.1);
  EXPECT_EQ(refusal<Slice>("null"), "invalid type: null, expected struct Slice");
  const std::string text = slice_text(Slice{0.02, "w", "me", 5});
  // Unlike the state, a slice is written over several lines with two-space indents, and no line
  // break follows the closing brace.
  EXPECT_EQ(text, "{\n  \"share\": 0.02,\n  \"why\": \"w\",\n  \"who\": \"me\",\n  \"at\": 5\n}");
  EXPECT_EQ(*read_slice_text(text), (Slice{0.02, "w", "me", 5}));
}

}  // namespace
}  // namespace halvorix::brain
