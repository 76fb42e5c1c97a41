// The XML reader of the EC2 services' answers, over the cases its readers meet.

#include <gtest/gtest.h>

#include "exec/adapters/ec2_xml.hpp"

namespace halvorix::exec::ec2_xml_test {

// Each case checks the root's name, its text and its number of direct children. An element with
// child elements reports an empty text even when text stands beside them, as in `<a>x<b/>y</a>`,
// while a leaf keeps its blanks, so ` x ` stays whole.
TEST(Ec2Xml, DocumentsAndTheirTexts) {
  struct Case {
    std::string xml;
    std::string root;
    std::string text;
    size_t children;
  };
  // Entities are decoded once, so `&amp;lt;` gives `&lt;` and not `<`, and inside CDATA nothing is
  // decoded. Prefixes are dropped before names are compared, so `</x:a>` closes `<ns:a>`. Of two
  // top-level elements the later is returned, and text outside the root raises no error even with
  // a bad entity in it.
  for (const Case& c : std::vector<Case>{
           {"<a>1</a>", "a", "1", 0},
           {"<?xml version='1.0'?><a><b>x</b> y </a>", "a", "", 1},
           {"<a>&lt;&#x41;&#66;&amp;lt;</a>", "a", "<AB&lt;", 0},
           {"<a><![CDATA[<x>&amp;]]></a>", "a", "<x>&amp;", 0},
           {"<a>1<!-- c -->2</a>", "a", "12", 0},
           {"<a>x<b/>y</a>", "a", "", 1},
           {"<a> x </a>", "a", " x ", 0},
           {"<ns:a><ns:b/></x:a>", "a", "", 1},
           {"<a x='1' y='2'/>", "a", "", 0},
           {"<a/><b/>", "b", "", 0},
           {"<a>&#+65;</a>", "a", "A", 0},
           {"x &bad; <a/>", "a", "", 0},
       }) {
    auto r = parse_xml(c.xml);
    ASSERT_TRUE(r) << c.xml << ": " << r.error().to_string();
    EXPECT_EQ(r->name, c.root) << c.xml;
    EXPECT_EQ(r->text, c.text) << c.xml;
    EXPECT_EQ(r->children.size(), c.children) << c.xml;
  }
}

TEST(Ec2Xml, FaultsAndPaths) {
  // Messages are compared whole, so their wording counts. `&#xD800;` is refused as a surrogate,
  // which is no character, and `&#X41;` because only a small x marks hexadecimal.
  for (const auto& [xml, error] : std::vector<std::pair<std::string, std::string>>{
           {"", "no element"},
           {"text", "no element"},
           {"<a>", "<a> never closed"},
           {"<a><b></a>", "<b> closed by </a>"},
           {"</a>", "a close with nothing open"},
           {"<a>&nbsp;</a>", "an unknown entity &nbsp;"},
           {"<a>&lt</a>", "an entity with no `;`"},
           {"<a>&#xD800;</a>", "an unknown entity &#xD800;"},
           {"<a>&#X41;</a>", "an unknown entity &#X41;"},
           {"<a", "an unclosed tag"},
           {"<>", "a tag with no name"},
           {"< />", "a tag with no name"},
           {"<a><!-- x", "an unclosed comment"},
           {"<a><![CDATA[x", "an unclosed CDATA"},
       }) {
    auto r = parse_xml(xml);
    ASSERT_FALSE(r) << xml;
    EXPECT_EQ(r.error().to_string(), error) << xml;
  }
  auto doc = parse_xml(
      "<r><instanceTypeSet><item><vCpuInfo><defaultVCpus>4</defaultVCpus></vCpuInfo></item><other/><item/></instanceTypeSet></r>");
  ASSERT_TRUE(doc);
  const XmlElement* set = xml_find_path(*doc, "instanceTypeSet");
  ASSERT_TRUE(set);
  // `other` is passed over, so two of the three children remain.
  auto items = xml_items(set->children);
  ASSERT_EQ(items.size(), 2u);
  const XmlElement* cpus = xml_find_path(*items[0], "vCpuInfo/defaultVCpus");
  ASSERT_TRUE(cpus);
  EXPECT_EQ(cpus->text, "4");
  // The trailing slash asks for one more step with an empty name, which finds nothing.
  EXPECT_FALSE(xml_find_path(*items[0], "vCpuInfo/"));
}

TEST(Ec2Xml, TextsAtAPathAndTheRangesOfAPermission) {
  auto doc = parse_xml(
      "<r><ipRanges><item><cidrIp>10.0.0.0/8</cidrIp></item><item><description>x</description></item>"
      "<item><cidrIp>192.168.1.0/24</cidrIp></item></ipRanges></r>");
  ASSERT_TRUE(doc) << doc.error().to_string();
  const auto items = xml_items(doc->children[0].children);
  ASSERT_EQ(items.size(), 3u);
  // The middle item has no `cidrIp` and adds nothing, not even an empty string: three items give
  // two ranges.
  EXPECT_EQ(cidr_ranges(items), (std::vector<std::string>{"10.0.0.0/8", "192.168.1.0/24"}));
  EXPECT_EQ(xml_path_texts(items, "description"), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(xml_path_texts({}, "cidrIp").empty());
}

}  // namespace halvorix::exec::ec2_xml_test
