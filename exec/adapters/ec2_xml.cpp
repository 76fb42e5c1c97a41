/*
 * Parses XML into a tree of elements that carry a name, text and children, and looks up values in
 * it. parse_xml moves from one `<` to the next with the open elements on a stack; a closed element
 * moves into its parent's children, or becomes the root when nothing is open. Attributes and
 * namespace prefixes are dropped. The lookups return pointers into the tree, so the tree must
 * outlive them and stay unchanged.
 */
#include "exec/adapters/ec2_xml.hpp"

#include <optional>

#include <fmt/core.h>

#include "base/utf8.hpp"

namespace halvorix::exec {

namespace detail_ec2_xml {

// "ec2:item" gives "item"; a name without a colon is returned whole.
std::string_view local_name(std::string_view name) {
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Expects a valid code point, which decode_into checks beforehand. 0xE9 takes the two-byte branch
// and gives the bytes C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::optional<uint32_t> numeric(std::string_view digits, int base) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * uint64_t(base) + uint64_t(d);
    // Checked after each digit, so `v` is below 2^32 before the next multiplication and a long run
    // of digits cannot overflow it.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return uint32_t(v);
}

// Decodes in a single pass: "&amp;lt;" gives "&lt;", which is not decoded again. On failure `out`
// keeps what was appended before the bad entity.
Status decode_into(std::string& out, std::string_view run) {
  size_t at = 0;
  while (at < run.size()) {
    const size_t amp = run.find('&', at);
    if (amp == std::string_view::npos) {
      out.append(run.substr(at));
      return ok();
    }
    out.append(run.substr(at, amp - at));
    const size_t semi = run.find(';', amp);
    if (semi == std::string_view::npos) return fail("an entity with no `;`");
    const std::string_view name = run.substr(amp + 1, semi - amp - 1);
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else {
      std::optional<uint32_t> cp;
      if (name.starts_with("#x")) cp = numeric(name.substr(2), 16);
      else if (name.starts_with('#')) cp = numeric(name.substr(1), 10);
      // Surrogates and values above 0x10FFFF are no characters and have no valid UTF-8 form.
      if (!cp || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return fail("an unknown entity &{};", name);
      append_utf8(out, *cp);
    }
    at = semi + 1;
  }
  return ok();
}

void clear_branch_texts(XmlElement& e) {
  // Only leaves keep text; in an element with children it is mostly the white space between tags.
  // This waits for the finished tree, because text may still follow the last child.
  if (!e.children.empty()) e.text.clear();
  for (XmlElement& c : e.children) clear_branch_texts(c);
}

}  // namespace detail_ec2_xml

Result<XmlElement> parse_xml(std::string_view text) {
  namespace d = detail_ec2_xml;
  std::vector<XmlElement> stack;
  std::optional<XmlElement> root;
  size_t pos = 0;
  auto finish = [&](XmlElement e) {
    if (!stack.empty()) stack.back().children.push_back(std::move(e));
    else root = std::move(e);
  };
  for (;;) {
    const size_t lt = text.find('<', pos);
    const std::string_view run = text.substr(pos, lt == std::string_view::npos ? std::string_view::npos : lt - pos);
    // Text outside the root element is skipped without being decoded, so white space around it
    // does no harm.
    if (!stack.empty()) HX_TRY(d::decode_into(stack.back().text, run));
    if (lt == std::string_view::npos) {
      if (!stack.empty()) return fail("<{}> never closed", stack.back().name);
      if (!root) return fail("no element");
      d::clear_branch_texts(*root);
      return std::move(*root);
    }
    const std::string_view at = text.substr(lt);
    // Comments and CDATA are handled before the general tag search because they may contain `>`,
    // which would end a tag too early.
    if (at.starts_with("<!--")) {
      const size_t end = text.find("-->", lt + 4);
      if (end == std::string_view::npos) return fail("an unclosed comment");
      pos = end + 3;
      continue;
    }
    if (at.starts_with("<![CDATA[")) {
      const size_t end = text.find("]]>", lt + 9);
      if (end == std::string_view::npos) return fail("an unclosed CDATA");
      // Appended as it stands, since entities are not decoded inside CDATA.
      if (!stack.empty()) stack.back().text.append(text.substr(lt + 9, end - lt - 9));
      pos = end + 3;
      continue;
    }
    const size_t gt = text.find('>', lt);
    if (gt == std::string_view::npos) return fail("an unclosed tag");
    const std::string_view content = text.substr(lt + 1, gt - lt - 1);
    pos = gt + 1;
    // Declarations and processing instructions, such as the `<?xml ...?>` line, are passed over up
    // to their first `>`.
    if (!content.empty() && (content.front() == '!' || content.front() == '?')) continue;
    if (!content.empty() && content.front() == '/') {
      if (stack.empty()) return fail("a close with nothing open");
      XmlElement e = std::move(stack.back());
      stack.pop_back();
      const std::string_view closing = base::trim_unicode_space(content.substr(1));
      // The stored name has already lost its prefix, so only local names are compared.
      if (d::local_name(closing) != e.name) return fail("<{}> closed by </{}>", e.name, closing);
      finish(std::move(e));
      continue;
    }
    // Read before the slashes are stripped from `body`; such an element goes straight to its
    // parent without entering the stack.
    const bool self_closing = !content.empty() && content.back() == '/';
    std::string_view body = content;
    while (body.ends_with('/')) body.remove_suffix(1);
    body = base::trim_unicode_space_start(body);
    // The name ends at the first white space, and the attributes after it are ignored: `<a x="1">`
    // gives "a".
    size_t end = 0;
    while (end < body.size() && !std::isspace(static_cast<unsigned char>(body[end]))) ++end;
    const std::string_view word = body.substr(0, end);
    if (word.empty()) return fail("a tag with no name");
    XmlElement e;
    e.name = std::string(d::local_name(word));
    if (self_closing) finish(std::move(e));
    else stack.push_back(std::move(e));
  }
}

const XmlElement* xml_find_path(const XmlElement& element, std::string_view path) {
  const XmlElement* at = &element;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const XmlElement* next = nullptr;
    // The first child with the name is taken and there is no going back: "a/b" looks only inside
    // the first "a", even if a later one holds a "b".
    for (const XmlElement& c : at->children)
      if (c.name == piece) {
        next = &c;
        break;
      }
    if (!next) return nullptr;
    at = next;
    if (slash == std::string_view::npos) return at;
    start = slash + 1;
  }
}

std::vector<const XmlElement*> xml_items(std::span<const XmlElement> siblings) {
  std::vector<const XmlElement*> out;
  for (const XmlElement& e : siblings)
    if (e.name == "item") out.push_back(&e);
  return out;
}

// Elements without the path are left out, so the result can be shorter than the input and its
// indexes need not match.
std::vector<std::string> xml_path_texts(std::span<const XmlElement* const> elements, std::string_view path) {
  std::vector<std::string> out;
  for (const XmlElement* e : elements)
    if (const XmlElement* at = xml_find_path(*e, path)) {
      if (out.empty()) out.reserve(4);
      out.push_back(at->text);
    }
  return out;
}

std::vector<std::string> cidr_ranges(std::span<const XmlElement* const> items) { return xml_path_texts(items, "cidrIp"); }

}  // namespace halvorix::exec
