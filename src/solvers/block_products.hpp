// Products of a tall matrix U (n x k) with blocks of vectors, for the
// optimizer runs that share one U.
//
// Every output entry is summed in an order fixed by the source alone (over
// the inner index in a fixed lane layout), never by how many columns are
// computed together: a run's results are then the same whether it is
// advanced alone or in a batch with others.
#pragma once

#include "module/records.hpp"

namespace orvel {

// out (n x m) = U * B, B (k x m). out is resized.
void times_block(const MatrixXd& U, const MatrixXd& B, MatrixXd& out);

// out (k x m) = U^T * W, W (n x m). out is resized.
void transposed_times_block(const MatrixXd& U, const MatrixXd& W, MatrixXd& out);

}  // namespace orvel
