#pragma once
// A small XML reader for the answers of the EC2 services: elements,
// character data, the five predefined entities, numeric references,
// comments and CDATA; attributes and prefixes are dropped. The first fault
// ends the reading with one short message.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace halvorix::exec {

struct XmlElement {
  std::string name;  // the local name
  std::string text;  // only a leaf keeps its text
  std::vector<XmlElement> children;
};

Result<XmlElement> parse_xml(std::string_view text);
// The first child named by each '/'-separated piece in turn, or none.
const XmlElement* xml_find_path(const XmlElement& element, std::string_view path);
// The siblings named `item`, in order.
std::vector<const XmlElement*> xml_items(std::span<const XmlElement> siblings);

// The text at `path` (as `xml_find_path` finds it) under each element;
// elements without it are passed over.
std::vector<std::string> xml_path_texts(std::span<const XmlElement* const> elements, std::string_view path);

// The text of the child "cidrIp" of each permission item; items without
// one are passed over.
std::vector<std::string> cidr_ranges(std::span<const XmlElement* const> items);

}  // namespace halvorix::exec
