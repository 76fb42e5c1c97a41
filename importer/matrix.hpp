#pragma once
// A job's `strategy.matrix` expanded into its combinations the way GitHub
// Actions does (axes in nested-loop order, `exclude`, then `include`), with
// its limit of 256 combinations.

#include <expected>
#include <string>
#include <vector>

#include "base/yaml_read.hpp"
#include "importer/expression.hpp"

namespace halvorix::importer {

inline constexpr size_t kMatrixRowsMax = 256;

struct Matrix {
  bool present = false;               // the strategy has a `matrix`
  std::vector<MatrixRow> rows;        // one empty row without a matrix
  std::vector<std::string> axis_keys; // in file order
};

// The rows, or the text of why the matrix cannot be imported.
std::expected<Matrix, std::string> expand_matrix(const base::YamlValue* strategy);

}  // namespace halvorix::importer
