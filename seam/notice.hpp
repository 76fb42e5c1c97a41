#pragma once
// One notification of an event as the service hands it to the outgoing
// hooks, webhooks and the notify plugin; carried whole by every delivery
// record of the outbox and the dead-letter file.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/record.hpp"

namespace halvorix::seam {

struct Notice {
  std::string event;
  std::string tenant;
  std::optional<std::string> repo;
  std::string title;
  std::string body;
  std::optional<std::string> url;
  nlohmann::json data;  // any value; the key itself is always written
  friend bool operator==(const Notice&, const Notice&) = default;
};

// A delivery's `notice`, from stored bytes or text.
Result<Notice> read_notice(std::string_view text);
Result<Notice> read_notice_bytes(std::string_view bytes);

}  // namespace halvorix::seam

namespace halvorix::base {

template <>
struct Shape<seam::Notice> {
  using R = seam::Notice;
  static constexpr std::string_view name = "Notice";
  // `repo` and `url` may be null but are never left off the array form.
  static constexpr KeyRule nullable_in_place{.array_default = false};
  static constexpr auto keys = KeyList{
      key("event", &R::event, must),          key("tenant", &R::tenant, must),
      key("repo", &R::repo, nullable_in_place), key("title", &R::title, must),
      key("body", &R::body, must),            key("url", &R::url, nullable_in_place),
      key("data", &R::data, must)};
};

}  // namespace halvorix::base
