/*
 * Writes and reads a conflict settlement's attempt as a JSON word, either alone or as the one key
 * of an object. Both directions share a single word table: the writer picks the word by variant
 * index, and the reader picks the alternative by position in that table.
 */
#include "daemon/service/answer_records.hpp"

#include <nlohmann/json.hpp>

#include "base/yaml_json.hpp"

namespace halvorix::base {

namespace detail_answer_records {
using namespace daemon::conflicts;
// Must stay in the order of the variant's alternatives, since the writer indexes it with
// `attempt.index()` and the reader's cases use the same positions, such as 2 for "resolved".
constexpr std::array<std::string_view, 5> kAttemptWords{"untried", "running", "resolved", "real", "failed"};
}  // namespace detail_answer_records

void Codec<daemon::conflicts::Attempt>::write_json(JsonOut& out, const daemon::conflicts::Attempt& attempt) {
  using namespace detail_answer_records;
  std::visit(
      [&](const auto& alt) {
        using A = std::remove_cvref_t<decltype(alt)>;
        if constexpr (std::is_same_v<A, Untried> || std::is_same_v<A, Running>) {
          out.str(kAttemptWords[attempt.index()]);
        } else {
          out.begin_object();
          out.key(kAttemptWords[attempt.index()]);
          json_write(out, alt);
          out.end_object();
        }
      },
      attempt);
}

Result<daemon::conflicts::Attempt> Codec<daemon::conflicts::Attempt>::read_json(JsonIn& in) {
  using namespace detail_answer_records;
  bool bare = false;
  HX_ASSIGN(size_t which, in.open_word(kAttemptWords, bare));
  if (bare) {
    if (which == 0) return Attempt{Untried{}};
    if (which == 1) return Attempt{Running{}};
    return std::unexpected(JsonIn::custom("invalid type: unit variant, expected struct variant"));
  }
  Attempt out;
  switch (which) {
    // The two empty states are also accepted as keys; their value has to be skipped so that the
    // closing step below finds the object's end.
    case 0: HX_TRY(in.skip_value()); out = Untried{}; break;
    case 1: HX_TRY(in.skip_value()); out = Running{}; break;
    case 2: { HX_ASSIGN(auto v, json_read<Resolved>(in)); out = std::move(v); break; }
    case 3: { HX_ASSIGN(auto v, json_read<Real>(in)); out = std::move(v); break; }
    default: { HX_ASSIGN(auto v, json_read<Failed>(in)); out = std::move(v); break; }
  }
  HX_TRY(in.close_word_object());
  return out;
}

}  // namespace halvorix::base
