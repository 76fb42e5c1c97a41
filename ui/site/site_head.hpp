#pragma once
// The last step of every page of the public site: the head's shared tags
// (theme colour, icons, manifest, canonical link, social tags, robots) are
// dropped and written afresh from the page's path; the page keeps its own
// title, description and other tags. The home page also gets structured
// data. Pure.

#include <optional>
#include <string>
#include <string_view>

namespace halvorix::ui {

// The document with its head rebuilt; one without <head>…</head> as it is.
std::string site_head(std::string_view path, std::string_view document, bool indexable);
// The value of `name=` in one tag: quoted by " or ', else up to white space
// or ">"; none when `name=` does not occur.
std::optional<std::string> tag_attr(std::string_view tag, std::string_view name);

}  // namespace halvorix::ui
