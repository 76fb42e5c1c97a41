#pragma once
// Four small builders the console's pages share: a file or log panel, a
// from-to branch pair with the drawn arrow, the chip of a state word and the
// label of a notification event kind.

#include <string>
#include <string_view>

namespace halvorix::ui {

std::string log_file_panel(std::string_view name, std::string_view detail, std::string_view failure,
                           std::string_view log);
std::string move_span(std::string_view from, std::string_view to);
std::string state_chip(std::string_view state);
std::string event_kind_label(std::string_view kind);

}  // namespace halvorix::ui
