#pragma once
// A job's `strategy.matrix` expanded into its combinations the way GitHub
// Actions does (axes in nested-loop order, `exclude`, then `include`), with
// its limit of 256 combinations.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/yaml_read.hpp"
#include "importer/expression.hpp"

namespace halvorix::importer {

inline constexpr size_t kMatrixRowsMax = 256;

struct Matrix {
  bool present = false;               // the strategy has a `matrix`
  std::vector<MatrixRow> rows;        // one empty row without a matrix
  std::vector<std::string> axis_keys; // in file order
};

// Fails with "matrix `{key}` holds maps: name its values flat" when a value
// listed under a matrix key is not a scalar; such a matrix stops the import.
Status matrix_values_flat(const base::YamlValue* strategy);

// The (key, value) texts of a row's entries, in the row's order; an entry
// whose key or value has no text (a map, a list, null) stops the import with
// "matrix `{name}` entry `{key}` holds a map or list: name its values flat".
Result<std::vector<std::pair<std::string, std::string>>> matrix_entry_texts(std::string_view name, const MatrixRow& row);

// The rows, or the text of why the matrix cannot be imported.
std::expected<Matrix, std::string> expand_matrix(const base::YamlValue* strategy);

}  // namespace halvorix::importer
