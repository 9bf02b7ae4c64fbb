// Rows of a matrix or vector picked by index, in the order given.
#pragma once

#include <vector>

#include "common/types.hpp"

namespace orvel {

inline MatrixXd gather_rows(const MatrixXd& M, const std::vector<int>& rows) {
    return M(rows, Eigen::all);
}

inline VectorXd gather_rows(const VectorXd& v, const std::vector<int>& rows) { return v(rows); }

}  // namespace orvel
