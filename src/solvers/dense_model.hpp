// The optimizer's model of given matrices: one run on a dense Xtilde and
// loadings ENn (pcghal_call, pcghal_classi_call), plugged into the loop of
// optimizer.hpp through its model seam.
//
// ENn is read about once per iteration: ENn * u and ENn * alpha come from one
// pass, and h = ENn^T s is carried from the previous iteration and corrected
// by the rows whose sign changed (with |step_factor| < 1 only entries of beta
// at most kTinyBeta can change sign), with a full product every
// kFullSubgradientEvery iterations and whenever many signs change, so that
// rounding cannot build up. The signs of the next iteration come from
// ENn * alpha + eta * ENn * u, which equals ENn * alpha_new up to the rounding
// of one step; beta itself is recomputed every iteration, so nothing drifts.
#pragma once

#include <cstdint>
#include <vector>

#include "solvers/optimizer.hpp"

namespace orvel {

// The loadings as a plain matrix: rows(), cols(), times(), times_transposed(),
// and the fused times_pair() and incremental sign_subgradient().
struct DenseLoadings {
    const MatrixXd* V;
};

inline Index rows(const DenseLoadings& L) { return L.V->rows(); }
inline Index cols(const DenseLoadings& L) { return L.V->cols(); }
inline void times(const DenseLoadings& L, const VectorXd& v, VectorXd& out) {
    out.noalias() = (*L.V) * v;
}
inline void times_transposed(const DenseLoadings& L, const VectorXd& v, VectorXd& out) {
    out.noalias() = L.V->transpose() * v;
}

// d = V * u and b = V * a in one pass over V; `backward` (alternated between
// calls) only changes the order in which V is read.
void times_pair(const DenseLoadings& L, const VectorXd& u, const VectorXd& a, VectorXd& d,
                VectorXd& b, bool backward);

// s = sign(beta) and h = V^T s. With `full` false, s and h on entry are the
// previous signs and their product, and only rows whose sign changed are
// added, unless so many changed that one product is cheaper.
void sign_subgradient(const DenseLoadings& L, const VectorXd& beta, VectorXd& s, VectorXd& h,
                      bool full);

// Generic fallbacks for loadings that only offer the four plain primitives.
template <class Loadings>
void times_pair(const Loadings& L, const VectorXd& u, const VectorXd& a, VectorXd& d,
                VectorXd& b, bool) {
    times(L, u, d);
    times(L, a, b);
}

template <class Loadings>
void sign_subgradient(const Loadings& L, const VectorXd& beta, VectorXd& s, VectorXd& h, bool) {
    for (Index i = 0; i < beta.size(); ++i) s[i] = sign_of(beta[i]);
    times_transposed(L, s, h);
}

// The largest step ratio (step_ratio in optimizer.hpp) over the entries of
// beta. The ratios go to `ratio` in a loop that vectorises, and their maximum
// is taken there: no NaN is left, so it is exact whatever the order.
inline double largest_step_ratio(const VectorXd& d, const VectorXd& beta, VectorXd& ratio) {
    const Index p = beta.size();
    if (p == 0) return 0.0;
    for (Index i = 0; i < p; ++i) ratio[i] = step_ratio(beta[i], d[i]);
    return ratio.maxCoeff();
}

// One run on a dense Xtilde and loadings.
template <class Loss, class Loadings>
struct DenseModel {
    const MatrixXd* Xtilde;
    Loadings ENn;
    const Loss* loss = nullptr;
    VectorXd beta, s, d, ratio, u, a, h, w, z;
};

template <class Loss, class Loadings>
DenseModel<Loss, Loadings> dense_model(const MatrixXd& Xtilde, Loadings ENn) {
    DenseModel<Loss, Loadings> M{&Xtilde, ENn};
    const Index p = rows(ENn), k = Xtilde.cols();
    M.beta.resize(p);
    M.s.resize(p);
    M.d.resize(p);
    M.ratio.resize(p);
    M.u.resize(k);
    M.a.resize(k);
    M.h.resize(k);
    M.w.resize(Xtilde.rows());
    M.z.resize(Xtilde.rows());
    return M;
}

template <class Loss, class L>
int model_slots(const DenseModel<Loss, L>&) {
    return 1;
}

template <class Loss, class L>
double model_load(DenseModel<Loss, L>& M, int, const Loss& loss, const VectorXd& alpha0) {
    M.loss = &loss;
    M.a = alpha0;
    M.z.noalias() = (*M.Xtilde) * M.a;
    const double r0 = risk_of_fit(loss, M.z);
    if (std::isfinite(r0)) times(M.ENn, M.a, M.beta);
    return r0;
}

template <class Loss, class L>
double model_l1(DenseModel<Loss, L>& M, int) {
    return M.beta.template lpNorm<1>();
}

template <class Loss, class L>
void model_gradients(DenseModel<Loss, L>& M, int, const MatrixXd&, const std::vector<char>& full,
                     MatrixXd& G, MatrixXd& Hs) {
    gradient_weights(*M.loss, M.z, M.w);
    G.col(0).noalias() = M.Xtilde->transpose() * M.w;
    M.h = Hs.col(0);
    sign_subgradient(M.ENn, M.beta, M.s, M.h, full[0] != 0);
    Hs.col(0) = M.h;
}

template <class Loss, class L>
void model_step_ratios(DenseModel<Loss, L>& M, int, const MatrixXd& Uv, const MatrixXd& A,
                       VectorXd& m, std::int64_t t) {
    M.u = Uv.col(0);
    M.a = A.col(0);
    times_pair(M.ENn, M.u, M.a, M.d, M.beta, t % 2 == 0);
    m[0] = largest_step_ratio(M.d, M.beta, M.ratio);
}

template <class Loss, class L>
void model_advance(DenseModel<Loss, L>& M, int, const MatrixXd& Anew, const VectorXd& eta,
                   VectorXd& risks) {
    if (eta[0] != 0.0) M.beta += eta[0] * M.d;  // beta at alpha_new, for the next signs
    M.a = Anew.col(0);
    M.z.noalias() = (*M.Xtilde) * M.a;
    risks[0] = risk_of_fit(*M.loss, M.z);
}

template <class Loss, class L>
void model_fitted(DenseModel<Loss, L>& M, int, const VectorXd& alpha, VectorXd& z) {
    z.noalias() = (*M.Xtilde) * alpha;
}

template <class Loss, class L>
void model_loadings(DenseModel<Loss, L>& M, const VectorXd& alpha, VectorXd& beta) {
    beta.resize(rows(M.ENn));
    times(M.ENn, alpha, beta);
}

template <class Loss, class L>
void model_swap_remove(DenseModel<Loss, L>&, int, int) {}

}  // namespace orvel
