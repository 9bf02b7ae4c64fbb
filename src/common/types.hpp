// The numeric types every layer shares: Eigen's dense double matrices and
// vectors, their index type, and a row-major block for h x runs scratch whose
// rows are read one at a time.
#pragma once

#include <Eigen/Dense>

namespace orvel {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// Element (i, c) at data()[i * cols() + c]: the runs of one basis column sit
// side by side, so a loop over them vectorises.
using RowBlock = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

}  // namespace orvel
