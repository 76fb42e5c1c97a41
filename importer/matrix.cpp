/*
 * Builds the combinations of a job's matrix: the axes are multiplied out by a counter, rows
 * matching an `exclude` are struck, and `include` entries then extend rows or add new ones. Values
 * that cannot be written as text are refused in two places, matrix_values_flat for the axes before
 * expansion and matrix_entry_texts for finished rows, which may hold values from `include`.
 * expand_matrix gives its refusals as plain text, leaving the caller to decide whether they end
 * more than the one job.
 */
#include "importer/matrix.hpp"

#include <fmt/core.h>

#include "importer/yaml_texts.hpp"

namespace halvorix::importer {

namespace detail_matrix {

// A list item as a map (an item that is not a mapping: an empty map).
MatrixRow item_map(const base::YamlValue& item) {
  MatrixRow m;
  const base::YamlValue& u = item.untagged();
  if (!u.is_mapping()) return m;
  // A key without a text is filed under "", and of two equal keys the later value stays.
  for (size_t i = 0; i < u.size(); ++i) m[yaml_scalar_text(u.key(i)).value_or("")] = u.value(i).untagged();
  return m;
}

std::vector<MatrixRow> item_maps(const base::YamlValue* list) {
  std::vector<MatrixRow> out;
  if (!list || !list->is_sequence()) return out;
  for (const base::YamlValue& item : list->items()) out.push_back(item_map(item));
  return out;
}

std::string too_many() {
  return fmt::format("more than {} combinations (GitHub Actions runs {} at most)", kMatrixRowsMax, kMatrixRowsMax);
}

}  // namespace detail_matrix

Status matrix_values_flat(const base::YamlValue* strategy) {
  const base::YamlValue* matrix = yaml_get(strategy, "matrix");
  if (!matrix || !matrix->is_mapping()) return ok();
  for (size_t i = 0; i < matrix->size(); ++i) {
    const std::string key = yaml_scalar_text(matrix->key(i)).value_or("");
    if (key == "include" || key == "exclude") continue;
    const base::YamlValue& value = matrix->value(i).untagged();
    // Not a failure here: expand_matrix refuses a value that is not a list with a text of its own.
    if (!value.is_sequence()) continue;
    for (const base::YamlValue& item : value.items())
      if (!yaml_scalar_text(item)) return fail("matrix `{}` holds maps: name its values flat", key);
  }
  return ok();
}

Result<std::vector<std::pair<std::string, std::string>>> matrix_entry_texts(std::string_view name, const MatrixRow& row) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, value] : row) {
    auto text = yaml_scalar_text(value);
    if (!text) return fail("matrix `{}` entry `{}` holds a map or list: name its values flat", name, key);
    out.emplace_back(key, std::move(*text));
  }
  return out;
}

std::expected<Matrix, std::string> expand_matrix(const base::YamlValue* strategy) {
  if (auto flat = matrix_values_flat(strategy); !flat) return std::unexpected(flat.error().to_string());
  Matrix out;
  const base::YamlValue* matrix = yaml_get(strategy, "matrix");
  if (!matrix) {
    // The one empty row makes a job without a matrix pass once through a caller's loop over rows.
    out.rows.emplace_back();
    return out;
  }
  out.present = true;
  if (!matrix->is_mapping()) return std::unexpected("a matrix from an expression is computed at run time");
  std::vector<std::pair<std::string, std::vector<base::YamlValue>>> axes;
  for (size_t i = 0; i < matrix->size(); ++i) {
    const std::string key = yaml_scalar_text(matrix->key(i)).value_or("");
    if (key == "include" || key == "exclude") continue;
    const base::YamlValue& value = matrix->value(i).untagged();
    if (!value.is_sequence()) return std::unexpected(fmt::format("matrix `{}` is an expression computed at run time", key));
    std::vector<base::YamlValue> values;
    for (const base::YamlValue& item : value.items()) values.push_back(item.untagged());
    out.axis_keys.push_back(key);
    axes.emplace_back(key, std::move(values));
  }
  const std::vector<MatrixRow> excludes = detail_matrix::item_maps(yaml_get(matrix, "exclude"));
  const std::string too_large =
      fmt::format("a matrix too large to import (GitHub Actions runs {} combinations at most)", kMatrixRowsMax);
  // Bounds the comparisons, not the rows, since excludes may bring a large product under the row
  // limit. 300 combinations with 50 excludes cost 300 * 51 = 15,300 and go ahead; if each exclude
  // strikes one row, 250 remain.
  constexpr uint64_t kWorkMax = 65'536;
  // An empty axis makes the product 0 however large the others are: only a
  // product that overflows, or whose work exceeds the bound, is refused.
  uint64_t product = 1, work = 0;
  for (const auto& [key, values] : axes)
    if (__builtin_mul_overflow(product, uint64_t{values.size()}, &product)) return std::unexpected(too_large);
  if (__builtin_mul_overflow(product, uint64_t{excludes.size()} + 1, &work) || work > kWorkMax)
    return std::unexpected(too_large);
  // The counter's digits pick the values, the last axis changing fastest. For os [linux, mac] and
  // node [18, 20], c = 2 gives node 2 % 2 = 0, so 18, then os 1 % 2 = 1, so mac. The test for no
  // axes matters because their product is 1, which would add an empty row to a matrix made of
  // `include` alone. An empty axis makes the product 0, so the `%` never divides by zero.
  for (uint64_t c = 0; c < product && !axes.empty(); ++c) {
    MatrixRow row;
    uint64_t rest = c;
    for (size_t a = axes.size(); a-- > 0;) {
      const auto& values = axes[a].second;
      row[axes[a].first] = values[rest % values.size()];
      rest /= values.size();
    }
    bool excluded = false;
    // An exclude may name some of the axes: `{os: mac}` strikes the mac rows of every node
    // version. One naming a key that is no axis strikes nothing.
    for (const MatrixRow& ex : excludes) {
      bool all = true;
      for (const auto& [k, v] : ex) {
        auto it = row.find(k);
        if (it == row.end() || !yaml_texts_equal(&it->second, v)) all = false;
      }
      if (all) excluded = true;
    }
    if (excluded) continue;
    // Tested before adding, so 256 rows pass and the 257th is refused; excluded rows do not count.
    if (out.rows.size() == kMatrixRowsMax) return std::unexpected(detail_matrix::too_many());
    out.rows.push_back(std::move(row));
  }
  // Includes are matched against the rows as the axes made them.
  const std::vector<MatrixRow> axis_rows = out.rows;
  for (const MatrixRow& inc : detail_matrix::item_maps(yaml_get(matrix, "include"))) {
    bool matched = false;
    for (size_t i = 0; i < axis_rows.size(); ++i) {
      const MatrixRow& row = axis_rows[i];
      bool fits = true;
      // Only axis keys decide the fit. With rows for linux and mac, `{os: mac, extra: 1}` adds
      // `extra` to the mac rows, `{os: win}` fits none and becomes a row of its own, and `{extra:
      // 1}` fits them all.
      for (const auto& [k, v] : inc) {
        bool axis = false;
        for (const std::string& a : out.axis_keys) axis = axis || a == k;
        if (!axis) continue;
        auto it = row.find(k);
        if (it == row.end() || !yaml_texts_equal(&it->second, v)) fits = false;
      }
      if (!fits) continue;
      matched = true;
      // Index i is the same row in both lists, because new rows go on the end of `out.rows`.
      // Comparing with the copy means a later include can overwrite an earlier one's value but
      // cannot extend a row that an include added.
      for (const auto& [k, v] : inc) out.rows[i][k] = v;
    }
    if (matched || inc.empty()) continue;
    if (out.rows.size() == kMatrixRowsMax) return std::unexpected(detail_matrix::too_many());
    out.rows.push_back(inc);
  }
  return out;
}

}  // namespace halvorix::importer
