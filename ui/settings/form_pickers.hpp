#pragma once
// What the notifications and project settings pages pick out of a posted
// form (a channel's settings as "f." fields, a rule's channels as "ch."
// boxes, a hook's events as "ev." boxes), the names of a rule's channels,
// and the words for the channel kinds the install offers hooks.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::ui {

// (name without "f.", trimmed value) of every "f." field whose trimmed text
// is not empty, in the form's name order.
std::vector<std::pair<std::string, std::string>> channel_field_pairs(const nlohmann::json& form);
// The rest after "ev." of every ticked "ev." box, in name order.
std::vector<std::string> ticked_event_kinds(const nlohmann::json& form);
// The rest after "ch." of every ticked "ch." box, in name order.
std::vector<std::string> ticked_channels(const nlohmann::json& form);
// For each text id of a rule's `channels`: the escaped name of the channel
// record with that id, or the escaped id when none has it.
std::vector<std::string> channel_names(const nlohmann::json& channels, const nlohmann::json& records);
// The words for each text kind of the `seams` answer's `notify` list.
std::vector<std::string> channel_kind_text(const nlohmann::json& kinds);

}  // namespace halvorix::ui
