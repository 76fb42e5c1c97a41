#pragma once
// An answer that is a list of objects, written straight as JSON text while
// its arm walks what it lists, with no JSON value built on the way. Each
// object goes through the op's view and the shaping of every answer (change
// references, readable times) as it is written, so the text is the same,
// byte for byte, as the answer's tree reduced, shaped and written
// (base::json_pretty or base::json_compact).
//
// Calls the views (answer_views.hpp) and the shaping (op_answer.hpp); used
// by the op call path (call_op_text) for the ops whose arms write text.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json_write.hpp"
#include "daemon/api/answer_views.hpp"

namespace halvorix::daemon {

// One member of an object as its arm has it: a scalar, or now and then a
// JSON value. Texts are not owned: they live until the object is written.
struct AnswerMember {
  enum class Kind : uint8_t { null, boolean, u64, i64, f64, text, value };
  std::string_view key;
  Kind kind = Kind::null;
  bool flag = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string_view text;
  const nlohmann::json* value = nullptr;
};

AnswerMember null_member(std::string_view key);
AnswerMember flag_member(std::string_view key, bool v);
AnswerMember number_member(std::string_view key, uint64_t v);
AnswerMember number_member(std::string_view key, std::optional<uint64_t> v);  // null when none
AnswerMember text_member(std::string_view key, std::string_view v);
AnswerMember text_or_null_member(std::string_view key, std::optional<std::string_view> v);  // null when none
AnswerMember value_member(std::string_view key, const nlohmann::json& v);

class AnswerText {
 public:
  // `item` is the view of each object of the list (a fields node); `label`
  // shows a backend's name to the viewer (none: as it stands), the same
  // label for the same name.
  AnswerText(std::string& buf, bool pretty, const ViewNode& item, BackendLabel label);

  void begin_list();
  void end_list();
  // One object of the list. Members come in ascending key order, each key
  // once (when they do not, they are put in order and the first of a key
  // counts, as an object of the JSON value type would keep them).
  void object(std::span<const AnswerMember> members);
  // Whether the view lets a member of this name through: an arm need not
  // gather what is withheld.
  bool keeps(std::string_view key) const;
  // About how many objects follow: once the first is written, room for the
  // rest is taken at once.
  void expect_objects(size_t n);

 private:
  // A member as it is written: its key and its value after the view.
  struct Put {
    std::string_view key;
    AnswerMember::Kind kind = AnswerMember::Kind::null;
    bool flag = false;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
    std::string_view text;
    const nlohmann::json* value = nullptr;  // a list or an object, reduced and shaped
  };
  // What the view and the shaping make of objects with the same keys, found
  // once for a run of such objects (a long list's objects mostly share their
  // keys): each member's node (none: not written), and the members the
  // shaping may add, in key order, each with the kept member it goes before.
  struct Added {
    std::string key;
    std::string key_text;  // the key written, with its colon
    size_t before = 0;   // the index among the kept members
    size_t member = 0;   // a twin's time member, among the kept ones
    bool ref = false;
    std::string value;   // this object's, when it is added
  };
  struct Shape {
    std::vector<std::string> keys;  // as given
    bool ordered = true;
    std::vector<const ViewNode*> nodes;  // by member, in key order
    std::vector<size_t> kept;            // the kept members' indices
    std::vector<std::string> kept_keys;  // their keys written, with the colon
    std::vector<Added> added;
    std::optional<size_t> repo, change;  // among the kept members
  };
  bool same_keys(std::span<const AnswerMember> members) const;
  void learn_shape(std::span<const AnswerMember> members, std::span<const AnswerMember> in);
  void write_put(std::string& buf, const Put& put);
  // The label of a backend's name, kept for the names seen first.
  std::string_view labelled(std::string_view name, std::string& room);
  void key_text(std::string& out, std::string_view key) const;

  base::JsonOut out_;
  const ViewNode& item_;
  BackendLabel label_;
  size_t expected_ = 0;
  size_t objects_ = 0;
  Shape shape_;
  bool shaped_ = false;
  // Room reused from one object to the next.
  std::vector<AnswerMember> sorted_;
  std::vector<Put> puts_;
  std::vector<nlohmann::json> values_;
  std::vector<std::string> texts_;
  std::vector<std::unique_ptr<std::pair<std::string, std::string>>> labels_;
};

}  // namespace halvorix::daemon
