#include "platform/merge/diff.hpp"

#include <cstddef>

namespace vorn::platform::merge::detail {
namespace {

using Index = std::int64_t;

struct Snake {
  Index x0, y0, x1, y1;  // the diagonal run from (x0, y0) to (x1, y1), relative to the range
};

class Aligner {
 public:
  Aligner(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b)
      : a_(a), b_(b), match_(a.size(), -1) {}

  std::vector<Index> run() && {
    diff(0, static_cast<Index>(a_.size()), 0, static_cast<Index>(b_.size()));
    return std::move(match_);
  }

 private:
  void diff(Index a0, Index a1, Index b0, Index b1) {
    // Recursion halves the edit distance each time, so its depth stays
    // logarithmic in it.
    while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) match_[a0++] = b0++;
    while (a0 < a1 && b0 < b1 && a_[a1 - 1] == b_[b1 - 1]) match_[--a1] = --b1;
    if (a0 == a1 || b0 == b1) return;
    const Snake s = middle_snake(a0, a1, b0, b1);
    for (Index i = 0; i < s.x1 - s.x0; ++i) match_[a0 + s.x0 + i] = b0 + s.y0 + i;
    diff(a0, a0 + s.x0, b0, b0 + s.y0);
    diff(a0 + s.x1, a1, b0 + s.y1, b1);
  }

  // REQUIRES: both ranges non-empty and their first and last elements differ.
  Snake middle_snake(Index a0, Index a1, Index b0, Index b1) {
    const Index n = a1 - a0, m = b1 - b0, delta = n - m;
    const bool odd = (delta & 1) != 0;
    const Index max_d = (n + m + 1) / 2;
    const Index off = max_d + 1;
    vf_.assign(static_cast<std::size_t>(2 * max_d + 3), 0);
    vb_.assign(static_cast<std::size_t>(2 * max_d + 3), 0);
    auto fa = [&](Index x) { return a_[a0 + x]; };
    auto fb = [&](Index y) { return b_[b0 + y]; };
    for (Index d = 0; d <= max_d; ++d) {
      for (Index k = -d; k <= d; k += 2) {
        Index x = (k == -d || (k != d && vf_[off + k - 1] < vf_[off + k + 1])) ? vf_[off + k + 1]
                                                                               : vf_[off + k - 1] + 1;
        Index y = x - k;
        const Index sx = x, sy = y;
        while (x < n && y < m && fa(x) == fb(y)) ++x, ++y;
        vf_[off + k] = x;
        const Index kr = delta - k;
        if (odd && kr >= -(d - 1) && kr <= d - 1 && x + vb_[off + kr] >= n) return {sx, sy, x, y};
      }
      for (Index kr = -d; kr <= d; kr += 2) {
        // Reversed coordinates: xr counts from the end of a, yr from the end of b.
        Index xr = (kr == -d || (kr != d && vb_[off + kr - 1] < vb_[off + kr + 1])) ? vb_[off + kr + 1]
                                                                                    : vb_[off + kr - 1] + 1;
        Index yr = xr - kr;
        const Index sxr = xr, syr = yr;
        while (xr < n && yr < m && fa(n - 1 - xr) == fb(m - 1 - yr)) ++xr, ++yr;
        vb_[off + kr] = xr;
        const Index k = delta - kr;
        if (!odd && k >= -d && k <= d && vf_[off + k] + xr >= n) return {n - xr, m - yr, n - sxr, m - syr};
      }
    }
    return {0, 0, 0, 0};  // unreachable: the paths meet by max_d
  }

  const std::vector<std::uint32_t>& a_;
  const std::vector<std::uint32_t>& b_;
  std::vector<Index> match_;
  std::vector<Index> vf_, vb_;
};

}  // namespace

std::vector<std::int64_t> align(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  return Aligner(a, b).run();
}

}  // namespace vorn::platform::merge::detail
