// Column-order-independent block products with a tall U (see block_products.hpp).
#include "solvers/block_products.hpp"

#include <algorithm>

namespace orvel {

namespace {

using Index = Eigen::Index;

// Rows of U kept hot while every column of the block is formed from them.
constexpr Index kRowTile = 256;
// Output columns sharing one read of a U column (register accumulators).
constexpr int kColumnGroup = 4;
// Partial sums per dot product: lane l sums rows i = l (mod kLanes), and the
// lanes are added in order at the end. Fixed, so the sum order never depends
// on the machine's vector width.
constexpr int kLanes = 8;

template <int C>
void add_tile_columns(const MatrixXd& U, const MatrixXd& B, Index i0, Index rows, Index c0,
                      MatrixXd& out) {
    const Index k = U.cols();
    double* o[C];
    for (int c = 0; c < C; ++c) o[c] = out.col(c0 + c).data() + i0;
    for (Index j = 0; j < k; ++j) {
        const double* u = U.col(j).data() + i0;
        double b[C];
        for (int c = 0; c < C; ++c) b[c] = B(j, c0 + c);
        for (Index i = 0; i < rows; ++i)
            for (int c = 0; c < C; ++c) o[c][i] += u[i] * b[c];
    }
}

template <int A, int C>
void dot_group(const MatrixXd& U, const MatrixXd& W, Index j0, Index c0, MatrixXd& out) {
    const Index n = U.rows();
    const double* u[A];
    const double* w[C];
    for (int a = 0; a < A; ++a) u[a] = U.col(j0 + a).data();
    for (int c = 0; c < C; ++c) w[c] = W.col(c0 + c).data();
    double acc[A][C][kLanes] = {};
    Index i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (int a = 0; a < A; ++a)
            for (int c = 0; c < C; ++c)
                for (int l = 0; l < kLanes; ++l) acc[a][c][l] += u[a][i + l] * w[c][i + l];
    for (int l = 0; i + l < n; ++l)
        for (int a = 0; a < A; ++a)
            for (int c = 0; c < C; ++c) acc[a][c][l] += u[a][i + l] * w[c][i + l];
    for (int a = 0; a < A; ++a)
        for (int c = 0; c < C; ++c) {
            double s = 0.0;
            for (int l = 0; l < kLanes; ++l) s += acc[a][c][l];
            out(j0 + a, c0 + c) = s;
        }
}

template <int A>
void dot_row_group(const MatrixXd& U, const MatrixXd& W, Index j0, MatrixXd& out) {
    const Index m = W.cols();
    Index c = 0;
    for (; c + kColumnGroup <= m; c += kColumnGroup) dot_group<A, kColumnGroup>(U, W, j0, c, out);
    for (; c < m; ++c) dot_group<A, 1>(U, W, j0, c, out);
}

}  // namespace

void times_block(const MatrixXd& U, const MatrixXd& B, MatrixXd& out) {
    const Index n = U.rows(), m = B.cols();
    out.setZero(n, m);
    for (Index i0 = 0; i0 < n; i0 += kRowTile) {
        const Index rows = std::min(kRowTile, n - i0);
        Index c = 0;
        for (; c + kColumnGroup <= m; c += kColumnGroup)
            add_tile_columns<kColumnGroup>(U, B, i0, rows, c, out);
        for (; c < m; ++c) add_tile_columns<1>(U, B, i0, rows, c, out);
    }
}

void transposed_times_block(const MatrixXd& U, const MatrixXd& W, MatrixXd& out) {
    const Index k = U.cols();
    out.resize(k, W.cols());
    Index j = 0;
    for (; j + kColumnGroup <= k; j += kColumnGroup) dot_row_group<kColumnGroup>(U, W, j, out);
    for (; j < k; ++j) dot_row_group<1>(U, W, j, out);
}

}  // namespace orvel
