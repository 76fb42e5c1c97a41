/*
 * Converts the EC2 settings that may be written in more than one form to and from YAML and JSON.
 * YAML input is read into a variant of the possible forms, and a from_forms overload turns that
 * into the settings type. JSON input is read whole as a generic value, whose shape is then tested
 * by hand. Both writers emit the same forms the readers accept, so a form added to one side has to
 * be added to the others.
 */
#include "config/ec2_settings.hpp"

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/yaml_read.hpp"

namespace halvorix::config::detail_ec2 {

// The one-word forms of the choices.
enum class AnyWord { any };
// `auto` is a C++ keyword and cannot name an enumerator; the written word comes from the table
// below.
enum class AutoWord { automatic };
enum class OnDemandWord { on_demand };

using RegionsForms = std::variant<AnyWord, std::vector<std::string>>;
using SshFromForms = std::variant<AutoWord, std::vector<std::string>>;
using InstanceTypesForms =
    std::variant<std::vector<std::string>, std::map<std::string, std::vector<std::string>>>;
using SpotCapForms = std::variant<OnDemandWord, double>;

}  // namespace halvorix::config::detail_ec2

// The namespace is closed above because a specialisation has to stand in a scope enclosing its
// template. These tables must also come before the first use that would instantiate the general
// one.
template <>
struct halvorix::base::Words<halvorix::config::detail_ec2::AnyWord> {
  using E = halvorix::config::detail_ec2::AnyWord;
  static constexpr std::string_view name = "Regions";
  static constexpr std::array<std::pair<E, std::string_view>, 1> words{{{E::any, "any"}}};
};
template <>
struct halvorix::base::Words<halvorix::config::detail_ec2::AutoWord> {
  using E = halvorix::config::detail_ec2::AutoWord;
  static constexpr std::string_view name = "SshFrom";
  static constexpr std::array<std::pair<E, std::string_view>, 1> words{{{E::automatic, "auto"}}};
};
template <>
struct halvorix::base::Words<halvorix::config::detail_ec2::OnDemandWord> {
  using E = halvorix::config::detail_ec2::OnDemandWord;
  static constexpr std::string_view name = "SpotCap";
  static constexpr std::array<std::pair<E, std::string_view>, 1> words{{{E::on_demand, "on_demand"}}};
};

namespace halvorix::config::detail_ec2 {

using base::JsonIn;
using base::YamlValue;

// Index 0 is the word and index 1 the list, as ordered in RegionsForms; reordering that variant
// means changing this too.
Regions from_forms(RegionsForms&& f) {
  if (f.index() == 0) return Regions::any_region();
  return Regions::of(std::move(std::get<1>(f)));
}
SshFrom from_forms(SshFromForms&& f) {
  if (f.index() == 0) return SshFrom::auto_blocks();
  return SshFrom::of(std::move(std::get<1>(f)));
}
// Neither form is a single word here, so the variant is moved in whole, keeping whichever of list
// or map was read.
InstanceTypes from_forms(InstanceTypesForms&& f) { return InstanceTypes{std::move(f)}; }
// The word means no price at all, which SpotCap keeps apart from a price of any amount.
SpotCap from_forms(SpotCapForms&& f) {
  if (f.index() == 0) return SpotCap::on_demand();
  return SpotCap::dollars(std::get<1>(f));
}

// An empty list becomes an empty sequence, so it is still written as a list and not dropped.
YamlValue string_list(const std::vector<std::string>& l) {
  YamlValue s = YamlValue::sequence();
  for (const auto& x : l) s.push(YamlValue::string(x));
  return s;
}

// Parentheses matter: with braces, nlohmann can take the argument as the single element of a new
// array and nest the list one level deeper.
nlohmann::json json_list(const std::vector<std::string>& l) { return nlohmann::json(l); }

// The forms from a generic JSON value, as they are read from YAML.
bool is_string_list(const nlohmann::json& j) {
  // An empty array passes, so `[]` is read as an empty list and not refused.
  if (!j.is_array()) return false;
  for (const auto& x : j)
    if (!x.is_string()) return false;
  return true;
}
// Accepts the bare word or an object with the word as its only key and null as its value: both
// "any" and {"any": null} count. The size is tested before begin() is used, since an empty object
// has no first entry.
bool is_word(const nlohmann::json& j, std::string_view word) {
  if (j.is_string()) return j.get_ref<const std::string&>() == word;
  return j.is_object() && j.size() == 1 && j.begin().key() == word && j.begin()->is_null();
}

// Shared by all four types: the reader picks a form, and the type of that variant selects the
// matching from_forms. A failed read hands its error on unchanged.
template <class T, class Forms>
Result<T> read_node(const base::YamlNode& n, base::YamlCtx& ctx, std::string_view name) {
  Result<Forms> forms = base::yaml_read_untagged<Forms>(n, ctx, name);
  if (!forms) return std::unexpected(std::move(forms).error());
  return from_forms(std::move(*forms));
}

template <class T, class Forms>
Result<T> read_value(const YamlValue& v, base::YamlCtx& ctx, std::string_view name) {
  // A tag anywhere in a choice is refused, as on the text path.
  base::YamlDoc doc = base::yaml_doc_from_value(v);
  // `doc` is a named local so that it outlives the node taken from it for the whole read.
  return read_node<T, Forms>(doc.root(), ctx, name);
}

// Ends each JSON reader below once no shape has fitted. It names the type that was expected, not
// the value that was found.
Error no_fit(std::string_view name) {
  return JsonIn::custom(fmt::format("data did not match any variant of untagged enum {}", name));
}

}  // namespace halvorix::config::detail_ec2

namespace halvorix::base {

// Regions

Result<config::Regions> Codec<config::Regions>::read_yaml(const YamlNode& n, YamlCtx& ctx) {
  return config::detail_ec2::read_node<config::Regions, config::detail_ec2::RegionsForms>(n, ctx, "Regions");
}
Result<config::Regions> Codec<config::Regions>::read_yaml_value(const YamlValue& v, YamlCtx& ctx) {
  return config::detail_ec2::read_value<config::Regions, config::detail_ec2::RegionsForms>(v, ctx, "Regions");
}
// The flag decides alone: when `any` is set, the contents of `list` are not written.
YamlValue Codec<config::Regions>::write_yaml(const config::Regions& v) {
  return v.any ? YamlValue::string("any") : config::detail_ec2::string_list(v.list);
}
Result<config::Regions> Codec<config::Regions>::read_json(JsonIn& in) {
  // The whole value is taken in first, so several shapes can be tested without reading the input
  // twice.
  nlohmann::json j;
  HX_TRY(in.read_value(j));
  if (config::detail_ec2::is_word(j, "any")) return config::Regions::any_region();
  // The word test never accepts an array, so ["any"] arrives here and is read as a list with one
  // region of that name.
  if (config::detail_ec2::is_string_list(j)) return config::Regions::of(j.get<std::vector<std::string>>());
  return std::unexpected(config::detail_ec2::no_fit("Regions"));
}
void Codec<config::Regions>::write_json(JsonOut& out, const config::Regions& v) {
  // Both branches have to be JSON values for the conditional to have one type, hence the wrapped
  // word.
  out.value(v.any ? nlohmann::json("any") : config::detail_ec2::json_list(v.list));
}

// SshFrom

Result<config::SshFrom> Codec<config::SshFrom>::read_yaml(const YamlNode& n, YamlCtx& ctx) {
  return config::detail_ec2::read_node<config::SshFrom, config::detail_ec2::SshFromForms>(n, ctx, "SshFrom");
}
Result<config::SshFrom> Codec<config::SshFrom>::read_yaml_value(const YamlValue& v, YamlCtx& ctx) {
  return config::detail_ec2::read_value<config::SshFrom, config::detail_ec2::SshFromForms>(v, ctx, "SshFrom");
}
// The inverse of reading: `auto` for the automatic choice, otherwise the blocks in their stored
// order.
YamlValue Codec<config::SshFrom>::write_yaml(const config::SshFrom& v) {
  return v.automatic ? YamlValue::string("auto") : config::detail_ec2::string_list(v.blocks);
}
Result<config::SshFrom> Codec<config::SshFrom>::read_json(JsonIn& in) {
  nlohmann::json j;
  HX_TRY(in.read_value(j));
  if (config::detail_ec2::is_word(j, "auto")) return config::SshFrom::auto_blocks();
  if (config::detail_ec2::is_string_list(j)) return config::SshFrom::of(j.get<std::vector<std::string>>());
  return std::unexpected(config::detail_ec2::no_fit("SshFrom"));
}
void Codec<config::SshFrom>::write_json(JsonOut& out, const config::SshFrom& v) {
  out.value(v.automatic ? nlohmann::json("auto") : config::detail_ec2::json_list(v.blocks));
}

// InstanceTypes

Result<config::InstanceTypes> Codec<config::InstanceTypes>::read_yaml(const YamlNode& n, YamlCtx& ctx) {
  return config::detail_ec2::read_node<config::InstanceTypes, config::detail_ec2::InstanceTypesForms>(n, ctx, "InstanceTypes");
}
Result<config::InstanceTypes> Codec<config::InstanceTypes>::read_yaml_value(const YamlValue& v, YamlCtx& ctx) {
  return config::detail_ec2::read_value<config::InstanceTypes, config::detail_ec2::InstanceTypesForms>(v, ctx, "InstanceTypes");
}
YamlValue Codec<config::InstanceTypes>::write_yaml(const config::InstanceTypes& v) {
  // A null list means the per-size form is held, which is why sizes() is dereferenced below
  // without a test.
  if (const auto* l = v.list()) return config::detail_ec2::string_list(*l);
  YamlValue m = YamlValue::mapping();
  for (const auto& [size, l] : *v.sizes()) m.insert(YamlValue::string(size), config::detail_ec2::string_list(l));
  return m;
}
Result<config::InstanceTypes> Codec<config::InstanceTypes>::read_json(JsonIn& in) {
  nlohmann::json j;
  HX_TRY(in.read_value(j));
  // Filled in place: gcc warned of the variant's members as maybe
  // uninitialized when a finished value was moved into the result.
  Result<config::InstanceTypes> types{std::in_place};
  if (config::detail_ec2::is_string_list(j)) {
    types->value = j.get<std::vector<std::string>>();
    return types;
  }
  if (j.is_object()) {
    // Switches the variant from its list to an empty map and fills that map in place; the
    // reference holds only while the variant keeps this form.
    auto& sizes = types->value.emplace<config::InstanceTypes::PerSize>();
    bool fits = true;
    // Stops at the first size whose value is not a list of strings. The half-filled map is then
    // dropped, as the function ends in the error. An object without entries fits and gives a map
    // with no sizes.
    for (auto it = j.begin(); it != j.end() && fits; ++it) {
      fits = config::detail_ec2::is_string_list(*it);
      if (fits) sizes[it.key()] = it->get<std::vector<std::string>>();
    }
    if (fits) return types;
  }
  return std::unexpected(config::detail_ec2::no_fit("InstanceTypes"));
}
void Codec<config::InstanceTypes>::write_json(JsonOut& out, const config::InstanceTypes& v) {
  if (const auto* l = v.list()) {
    out.value(config::detail_ec2::json_list(*l));
    return;
  }
  // Made an object explicitly, because a default JSON value is null and an empty map would then be
  // written as null instead of {}.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [size, l] : *v.sizes()) j[size] = config::detail_ec2::json_list(l);
  out.value(j);
}

// SpotCap

Result<config::SpotCap> Codec<config::SpotCap>::read_yaml(const YamlNode& n, YamlCtx& ctx) {
  return config::detail_ec2::read_node<config::SpotCap, config::detail_ec2::SpotCapForms>(n, ctx, "SpotCap");
}
Result<config::SpotCap> Codec<config::SpotCap>::read_yaml_value(const YamlValue& v, YamlCtx& ctx) {
  return config::detail_ec2::read_value<config::SpotCap, config::detail_ec2::SpotCapForms>(v, ctx, "SpotCap");
}
YamlValue Codec<config::SpotCap>::write_yaml(const config::SpotCap& v) {
  // A missing price is how on-demand is stored, so the word is written exactly when there is none.
  return v.price ? YamlValue::f64(*v.price) : YamlValue::string("on_demand");
}
Result<config::SpotCap> Codec<config::SpotCap>::read_json(JsonIn& in) {
  nlohmann::json j;
  HX_TRY(in.read_value(j));
  if (config::detail_ec2::is_word(j, "on_demand")) return config::SpotCap::on_demand();
  // Whole numbers count too: 1 is read as 1.0. A price in quotes is a string and is refused.
  if (j.is_number()) return config::SpotCap::dollars(j.get<double>());
  return std::unexpected(config::detail_ec2::no_fit("SpotCap"));
}
// Writes straight to the output, since a lone number or word needs no JSON value built first.
void Codec<config::SpotCap>::write_json(JsonOut& out, const config::SpotCap& v) {
  if (v.price) out.f64(*v.price);
  else out.str("on_demand");
}

}  // namespace halvorix::base

namespace halvorix::config {

HALVORIX_MEMBERS_DEFAULTED(Settings)

}  // namespace halvorix::config
