#include "core/redact.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "base/json_write.hpp"
#include "core/text_helpers.hpp"

namespace halvorix::core {

namespace detail_redact {

constexpr size_t kShortest = 4;

// Standard base64 with "=" padding.
std::string base64_padded(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string unpadded(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string url_safe(std::string text) {
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return text;
}

// The part of the unpadded encoding of k zero bytes and the secret that
// depends on the secret's bytes alone.
std::string shifted(std::string_view secret, size_t k, bool url) {
  std::string bytes(k, '\0');
  bytes.append(secret);
  std::string enc = unpadded(base64_padded(bytes));
  if (url) enc = url_safe(std::move(enc));
  const size_t from = (8 * k + 5) / 6;
  const size_t to = (8 * (k + secret.size())) / 6;
  if (to <= from || from >= enc.size()) return std::string();
  return enc.substr(from, std::min(to, enc.size()) - from);
}

// The JSON writer's escaping of the text, without its quotation marks.
std::string json_escaped(std::string_view text) {
  std::string quoted = base::to_json(std::string(text));
  return quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : std::string();
}

RedactionSet sorted_forms(std::vector<std::string> forms) {
  std::erase_if(forms, [](const std::string& f) { return f.size() < kShortest; });
  std::stable_sort(forms.begin(), forms.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  RedactionSet out;
  for (std::string& f : forms)
    if (out.empty() || out.back() != f) out.push_back(std::move(f));
  return out;
}

}  // namespace detail_redact

RedactionSet redactor_for_secret(std::string_view secret) {
  using namespace detail_redact;
  // A secret this short would blot out ordinary text in every form.
  if (secret.size() < kShortest) return RedactionSet();
  const std::string padded = base64_padded(secret);
  std::vector<std::string> forms{std::string(secret),
                                 padded,
                                 unpadded(padded),
                                 url_safe(unpadded(padded)),
                                 percent_encode(secret, true),
                                 percent_encode(secret, false),
                                 json_escaped(secret)};
  for (size_t k = 0; k < 3; ++k) {
    forms.push_back(shifted(secret, k, false));
    forms.push_back(shifted(secret, k, true));
  }
  return sorted_forms(std::move(forms));
}

namespace detail_redact {

void append_forms(std::vector<std::string>& forms, std::string_view value) {
  if (value.size() <= 3) return;
  for (std::string& f : redactor_for_secret(value)) forms.push_back(std::move(f));
}

}  // namespace detail_redact

std::vector<std::string> secret_forms(const std::vector<std::string>& values) {
  std::vector<std::string> forms;
  for (const std::string& v : values) detail_redact::append_forms(forms, v);
  return forms;
}

std::vector<std::string> secret_forms(const std::map<std::string, std::string>& values) {
  std::vector<std::string> forms;
  for (const auto& [name, v] : values) detail_redact::append_forms(forms, v);
  return forms;
}

RedactionSet redaction_set_of(std::vector<std::string> forms) { return detail_redact::sorted_forms(std::move(forms)); }

RedactionSet redactor_for_secrets(const std::vector<std::string>& secrets) {
  return redaction_set_of(secret_forms(secrets));
}

namespace detail_redact {

// The forms applied one after another, each over the text the ones before
// it left.
std::string redact_in_turn(const RedactionSet& set, std::string_view text) {
  std::string out(text);
  for (const std::string& form : set) {
    if (form.empty()) continue;
    std::string next;
    size_t from = 0;
    for (size_t at = out.find(form); at != std::string::npos; at = out.find(form, from)) {
      next.append(out, from, at - from);
      next += "***";
      from = at + form.size();
    }
    if (from == 0) continue;
    next.append(out, from, std::string::npos);
    out = std::move(next);
  }
  return out;
}

uint32_t word_at(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

size_t bucket_of(uint32_t w) { return (w * 2654435761u) >> 16; }

}  // namespace detail_redact

std::string redact_text(const RedactionSet& set, std::string_view text) {
  using namespace detail_redact;
  // One pass finds every occurrence of every form by its first four bytes;
  // then the forms take their occurrences in the set's order, each form
  // leftmost first and never over what an earlier one took. With no form
  // holding "*" (which a replacement could complete) and none shorter than
  // four bytes, that is exactly the text the forms applied in turn give.
  bool one_pass = !set.empty();
  for (const std::string& form : set) one_pass = one_pass && form.size() >= 4 && !form.contains('*');
  if (!one_pass || text.size() < 4) return redact_in_turn(set, text);

  std::vector<uint64_t> buckets(65536 / 64, 0);
  std::unordered_map<uint32_t, std::vector<uint32_t>> by_head;
  for (uint32_t i = 0; i < set.size(); ++i) {
    const uint32_t head = word_at(set[i].data());
    const size_t b = bucket_of(head);
    buckets[b >> 6] |= uint64_t(1) << (b & 63);
    by_head[head].push_back(i);
  }
  std::vector<std::vector<size_t>> found(set.size());
  bool any = false;
  const char* data = text.data();
  for (size_t at = 0; at + 4 <= text.size(); ++at) {
    const uint32_t head = word_at(data + at);
    const size_t b = bucket_of(head);
    if (!(buckets[b >> 6] >> (b & 63) & 1)) continue;
    auto it = by_head.find(head);
    if (it == by_head.end()) continue;
    for (uint32_t i : it->second) {
      const std::string& form = set[i];
      if (form.size() <= text.size() - at && std::memcmp(data + at + 4, form.data() + 4, form.size() - 4) == 0) {
        found[i].push_back(at);
        any = true;
      }
    }
  }
  if (!any) return std::string(text);

  std::vector<uint8_t> taken(text.size(), 0);
  std::vector<std::pair<size_t, size_t>> cuts;  // (start, length)
  for (size_t i = 0; i < set.size(); ++i) {
    const size_t len = set[i].size();
    size_t free_from = 0;
    for (size_t at : found[i]) {
      if (at < free_from) continue;
      if (std::find(taken.begin() + static_cast<std::ptrdiff_t>(at), taken.begin() + static_cast<std::ptrdiff_t>(at + len),
                    uint8_t(1)) != taken.begin() + static_cast<std::ptrdiff_t>(at + len))
        continue;
      std::fill(taken.begin() + static_cast<std::ptrdiff_t>(at), taken.begin() + static_cast<std::ptrdiff_t>(at + len),
                uint8_t(1));
      cuts.emplace_back(at, len);
      free_from = at + len;
    }
  }
  std::sort(cuts.begin(), cuts.end());
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (const auto& [at, len] : cuts) {
    out.append(text.substr(from, at - from));
    out += "***";
    from = at + len;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace halvorix::core
