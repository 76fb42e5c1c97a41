/*
 * Makes checklist rows, changes them in place and turns them into JSON. A row starts in
 * new_checklist_row, which derives its red flag from its state; the helpers then add a fix, a need
 * or a choice, and checklist_answer prints the finished rows and counts the red ones. State and
 * red are separate fields once the row exists, so code that changes one must keep the other in
 * step.
 */
#include "daemon/checklist/checklist_row.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace halvorix::daemon {

std::string_view row_state_word(RowState state) {
  switch (state) {
    case RowState::ok: return "ok";
    case RowState::off: return "off";
    case RowState::declined: return "declined";
    case RowState::unset: return "unset";
    case RowState::broken: return "broken";
    case RowState::silent: return "silent";
  }
  // Reached only by a value outside the enum, since each named state returns above.
  return "off";
}

bool row_state_red(RowState state) {
  return state == RowState::unset || state == RowState::broken || state == RowState::silent;
}

ChecklistRow new_checklist_row(std::string id, std::string title, RowState state, std::string why) {
  ChecklistRow row;
  row.id = std::move(id);
  row.title = std::move(title);
  row.state = state;
  row.red = row_state_red(state);
  row.why = std::move(why);
  return row;
}

// Replaces the whole fix and leaves its input empty, so a caller that asks the person for a value
// sets `fix->input` after this call.
void row_with_fix(ChecklistRow& row, std::string label, std::string op, std::map<std::string, std::string> args) {
  row.fix = RowFix{std::move(label), std::move(op), std::move(args), std::nullopt};
}

void row_with_need(ChecklistRow& row, std::string id, std::string title, bool ok) {
  row.needs = RowNeed{std::move(id), std::move(title), ok};
}

void mark_row_choice(ChecklistRow& row, std::string_view item, std::string cost, const SetupChoices& choices) {
  row.cost = std::move(cost);
  row.choice = std::string(item);
  // Cost and choice are set before this lookup, so a row that can be declined carries them even
  // when nobody declined it.
  auto found = choices.find(std::string(item));
  if (found == choices.end()) return;
  row.why = "Off by choice";
  row.state = RowState::declined;
  // Red still holds the value of the earlier state; left alone, a declined row would count in
  // checklist_answer.
  row.red = false;
  row.declined = found->second;
}

std::string short_duration(uint64_t secs) {
  // Each limit belongs to the next unit: 3599 gives "59 min", 3600 gives "1 h", and 7199 is still
  // "1 h".
  if (secs < 60) return fmt::format("{} s", secs);
  if (secs < 3600) return fmt::format("{} min", secs / 60);
  if (secs < 86400) return fmt::format("{} h", secs / 3600);
  return fmt::format("{} d", secs / 86400);
}

std::string counted(uint64_t count, std::string_view word) {
  return fmt::format("{} {}{}", count, word, count == 1 ? "" : "s");
}

nlohmann::json checklist_row_json(const ChecklistRow& row) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = row.id;
  out["title"] = row.title;
  out["state"] = std::string(row_state_word(row.state));
  out["red"] = row.red;
  out["why"] = row.why;
  // From here on a key is written only when its part is set, so a reader tests for the key, not
  // for null.
  if (row.fix) {
    nlohmann::json fix = {{"label", row.fix->label}, {"op", row.fix->op}, {"args", nlohmann::json::object()}};
    for (const auto& [k, v] : row.fix->args) fix["args"][k] = v;
    if (row.fix->input)
      fix["input"] = {{"name", row.fix->input->name},
                      {"label", row.fix->input->label},
                      {"placeholder", row.fix->input->placeholder}};
    out["fix"] = std::move(fix);
  }
  if (row.how) out["how"] = *row.how;
  if (row.needs) out["needs"] = {{"id", row.needs->id}, {"title", row.needs->title}, {"ok", row.needs->ok}};
  if (row.cost) out["cost"] = *row.cost;
  if (row.choice) out["choice"] = *row.choice;
  if (row.declined) {
    nlohmann::json d = {{"by", row.declined->by}, {"at", row.declined->at}};
    if (!row.declined->note.empty()) d["note"] = row.declined->note;
    out["declined"] = std::move(d);
  }
  return out;
}

nlohmann::json checklist_answer(const std::vector<ChecklistRow>& rows) {
  nlohmann::json list = nlohmann::json::array();
  uint64_t red = 0;
  for (const ChecklistRow& row : rows) {
    red += row.red ? 1 : 0;
    list.push_back(checklist_row_json(row));
  }
  return nlohmann::json{{"red", red}, {"rows", std::move(list)}};
}

}  // namespace halvorix::daemon
