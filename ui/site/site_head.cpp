#include "ui/site/site_head.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/assets/assets.hpp"
#include "ui/site/site_origin.hpp"

namespace halvorix::ui {

namespace detail_site_head {

constexpr std::string_view kFixed =
    "<meta name=\"theme-color\" content=\"#16150F\"><link rel=\"icon\" href=\"/favicon.ico\" sizes=\"32x32\">"
    "<link rel=\"icon\" href=\"/assets/icons/favicon.svg\" type=\"image/svg+xml\">"
    "<link rel=\"apple-touch-icon\" href=\"/apple-touch-icon.png\">"
    "<link rel=\"mask-icon\" href=\"/assets/brand/mask-icon.svg\" color=\"#16150F\">"
    "<link rel=\"manifest\" href=\"/site.webmanifest\">";

constexpr std::string_view kRobots = "<meta name=\"robots\" content=\"noindex\">";

std::string social(std::string_view canonical, std::string_view title, std::string_view description,
                   std::string_view image) {
  return fmt::format(
      "<link rel=\"canonical\" href=\"{0}\"><meta property=\"og:type\" content=\"website\">"
      "<meta property=\"og:site_name\" content=\"Halvorix\"><meta property=\"og:title\" content=\"{1}\">"
      "<meta property=\"og:description\" content=\"{2}\"><meta property=\"og:url\" content=\"{0}\">"
      "<meta property=\"og:image\" content=\"{3}\"><meta property=\"og:image:width\" content=\"1200\">"
      "<meta property=\"og:image:height\" content=\"630\">"
      "<meta property=\"og:image:alt\" content=\"Halvorix: Push. Green. Merged.\">"
      "<meta name=\"twitter:card\" content=\"summary_large_image\"><meta name=\"twitter:title\" content=\"{1}\">"
      "<meta name=\"twitter:description\" content=\"{2}\"><meta name=\"twitter:image\" content=\"{3}\">",
      canonical, title, description, image);
}

std::string structured_data() {
  const std::string origin(canonical_origin());
  const nlohmann::json software{
      {"@id", origin + "/#software"},
      {"@type", "SoftwareApplication"},
      {"applicationCategory", "DeveloperApplication"},
      {"description",
       "Self-hosted CI and merge queue that runs your checks on your own machines, merges what is green and sends "
       "a red back to its author with the failing line."},
      {"image", origin + "/assets/brand/mark-512.png"},
      {"name", "Halvorix"},
      {"operatingSystem", "Linux, macOS"},
      {"publisher", {{"@id", origin + "/#org"}}},
      {"url", origin + "/"}};
  const nlohmann::json org{{"@id", origin + "/#org"},
                           {"@type", "Organization"},
                           {"email", std::string(contact_address())},
                           {"logo", origin + "/assets/brand/mark-512.png"},
                           {"name", "Halvorix"},
                           {"url", origin + "/"}};
  const nlohmann::json data{{"@context", "https://schema.org"}, {"@graph", nlohmann::json::array({software, org})}};
  std::string text = data.dump();
  std::string out;
  for (char c : text) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return fmt::format("<script type=\"application/ld+json\">{}</script>", out);
}

bool dropped(std::string_view tag) {
  if (!tag.starts_with("<link") && !tag.starts_with("<meta")) return false;
  if (auto rel = tag_attr(tag, "rel")) {
    if (*rel == "icon" || *rel == "manifest" || *rel == "canonical" || *rel == "mask-icon" ||
        *rel == "apple-touch-icon")
      return true;
  }
  if (auto property = tag_attr(tag, "property"); property && property->starts_with("og:")) return true;
  if (auto name = tag_attr(tag, "name"))
    if (name->starts_with("twitter:") || *name == "robots" || *name == "theme-color") return true;
  return false;
}

std::string card_name(std::string_view path) {
  if (path == "/") return "home";
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string name(path);
  for (char& c : name)
    if (c == '/') c = '-';
  return name;
}

}  // namespace detail_site_head

std::optional<std::string> tag_attr(std::string_view tag, std::string_view name) {
  const size_t at = tag.find(fmt::format("{}=", name));
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = tag.substr(at + name.size() + 1);
  if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
    const char quote = rest.front();
    rest.remove_prefix(1);
    return std::string(rest.substr(0, rest.find(quote)));
  }
  const size_t end = rest.find_first_of(" \t\n\r\f\v>");
  return std::string(rest.substr(0, end));
}

std::string site_head(std::string_view path, std::string_view document, bool indexable) {
  namespace d = detail_site_head;
  const size_t open = document.find("<head>");
  const size_t close = document.find("</head>");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 6)
    return std::string(document);
  const std::string_view head = document.substr(open + 6, close - open - 6);

  std::string title = "Halvorix";
  if (const size_t t = head.find("<title>"); t != std::string_view::npos) {
    const size_t e = head.find("</title>", t + 7);
    if (e != std::string_view::npos) title = std::string(head.substr(t + 7, e - t - 7));
  }
  std::optional<std::string> description;
  std::string kept;
  size_t i = 0;
  while (i < head.size()) {
    const size_t lt = head.find('<', i);
    if (lt == std::string_view::npos) {
      kept += head.substr(i);
      break;
    }
    kept += head.substr(i, lt - i);
    const size_t gt = head.find('>', lt);
    const std::string_view tag = head.substr(lt, gt == std::string_view::npos ? std::string_view::npos : gt - lt + 1);
    if (!description && tag.starts_with("<meta") && tag_attr(tag, "name") == "description")
      description = tag_attr(tag, "content").value_or("");
    if (!d::dropped(tag)) kept += tag;
    if (gt == std::string_view::npos) break;
    i = gt + 1;
  }

  std::string block(d::kFixed);
  if (indexable) {
    const std::string canonical = fmt::format("{}{}", canonical_origin(), path);
    std::string card = fmt::format("og/{}.png", d::card_name(path));
    if (!asset_by_name(card)) card = "og/default.png";
    block += d::social(canonical, title, description.value_or("Push. Green. Merged."),
                       fmt::format("{}/assets/{}", canonical_origin(), card));
  } else {
    block += d::kRobots;
  }
  if (path == "/") block += d::structured_data();

  std::string out(document.substr(0, open + 6));
  out += kept;
  out += block;
  out += document.substr(close);
  return out;
}

}  // namespace halvorix::ui
