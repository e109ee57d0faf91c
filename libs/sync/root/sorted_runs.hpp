#pragma once

// Ordering what comes as a few ascending runs (rows written pass after pass, folders then files)
// by merging the runs rather than sorting the whole anew.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <vector>

namespace zorvik::sync {

// Merges the ascending runs of [first, first + bounds.back()) into one ascending order:
// `bounds` holds where each run begins, the first at 0, then the end. Neighbouring runs are
// merged two by two until one is left; equal elements keep their order, the later run's after.
template <class It, class Less = std::less<>>
void merge_runs(It first, std::vector<std::size_t> bounds, Less less = {}) {
    const auto at = [first](std::size_t n) { return first + static_cast<std::iter_difference_t<It>>(n); };
    while (bounds.size() > 2) {
        std::vector<std::size_t> merged = {0};
        for (std::size_t k = 0; k + 2 < bounds.size(); k += 2) {
            std::inplace_merge(at(bounds[k]), at(bounds[k + 1]), at(bounds[k + 2]), less);
            merged.push_back(bounds[k + 2]);
        }
        if (bounds.size() % 2 == 0) merged.push_back(bounds.back());
        bounds = std::move(merged);
    }
}

}  // namespace zorvik::sync
