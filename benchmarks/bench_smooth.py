"""Speed of the basis operators of smoothness order 1 and 2 against order 0.

n = 10,000 uniform rows, p = 5, maxdeg = 2, centred, as in a fit. For each
width m of W (1 column, and the optimizer's lane widths), the seconds of one
product of each order, measured in the same run, and their ratios to order 0:
  - Hc^T W as one product (hal_transposed_times);
  - Hc^T W block by block as the optimizer's model forms it (rows loaded
    once, every set visited knot by knot or written);
  - Hc B (hal_times) and the Gram product Hc Hc^T V (hal_gram_times);
  - planning the operator (once per fit).
Goals: Hc^T W of order 1 at most 3 times, of order 2 at most 5 times the
order-0 product. The orders take turns product by product (`--reps` turns
per call, `--rounds` calls), and each figure is the best of its turns:
other jobs on the machine slow single turns, not the best.

    python benchmarks/bench_smooth.py [--n 10000] [--p 5] [--widths 1,8,32] [--rounds 3] [--reps 5]
"""

import argparse

import numpy as np

from orvel import _dev as dev

GOALS = {1: 3.0, 2: 5.0}
PRODUCTS = [("transposed", "Hc^T W"), ("blocks", "Hc^T W by blocks"), ("forward", "Hc B"),
            ("gram", "Hc Hc^T V")]


def measure(X, maxdeg, widths, rounds, reps):
    """best[(order, width)] = {product: seconds}: per width, the orders in turns."""
    best = {}
    for _ in range(rounds):
        for width in widths:
            timings = dev.smooth_timings(X, maxdeg, True, [0, 1, 2], width, reps=reps)
            for order, t in enumerate(timings):
                cur = best.setdefault((order, width), {})
                for key in ("plan", "transposed", "blocks", "forward", "gram"):
                    cur[key] = min(cur.get(key, np.inf), t[key])
    return best


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--n", type=int, default=10_000)
    ap.add_argument("--p", type=int, default=5)
    ap.add_argument("--maxdeg", type=int, default=2)
    ap.add_argument("--widths", default="1,8,32")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--reps", type=int, default=5)
    args = ap.parse_args()
    widths = [int(w) for w in args.widths.split(",")]
    X = np.random.default_rng(0).uniform(size=(args.n, args.p))
    best = measure(X, args.maxdeg, widths, args.rounds, args.reps)

    print(f"basis operators, n = {args.n}, p = {args.p}, maxdeg = {args.maxdeg}, centred; "
          f"seconds (best of {args.rounds * args.reps}) and ratio to order 0 in the same run")
    print(f"{'product':<18}{'m':>4}{'order 0 s':>11}{'order 1 s':>11}{'ratio':>7}"
          f"{'order 2 s':>11}{'ratio':>7}")
    missed = []
    for key, name in PRODUCTS:
        for width in widths:
            t0, t1, t2 = (best[(o, width)][key] for o in (0, 1, 2))
            print(f"{name:<18}{width:>4}{t0:>11.4f}{t1:>11.4f}{t1 / t0:>7.2f}"
                  f"{t2:>11.4f}{t2 / t0:>7.2f}")
            if key == "transposed":
                for order, t in ((1, t1), (2, t2)):
                    if t / t0 > GOALS[order]:
                        missed.append(f"order {order}, m = {width}: {t / t0:.2f}x "
                                      f"(goal {GOALS[order]:.0f}x)")
    t0, t1, t2 = (best[(o, widths[0])]["plan"] for o in (0, 1, 2))
    print(f"{'plan':<18}{'':>4}{t0:>11.4f}{t1:>11.4f}{t1 / t0:>7.2f}{t2:>11.4f}{t2 / t0:>7.2f}")
    print("goals for Hc^T W (order 1 <= 3x, order 2 <= 5x of order 0): "
          + ("met at every width" if not missed else "missed at " + "; ".join(missed)))


if __name__ == "__main__":
    main()
