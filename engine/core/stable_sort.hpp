#pragma once
// std::stable_sort without its temporary buffer, which libstdc++ 12 takes through an interface
// clang refuses as deprecated: elements that compare equal keep their order by their index.

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <utility>
#include <vector>

namespace velmora {

template <class T, class Less>
void stable_sort_by(std::vector<T>& items, Less less) {
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (less(items[a], items[b])) return true;
        if (less(items[b], items[a])) return false;
        return a < b;
    });
    std::vector<T> sorted;
    sorted.reserve(items.size());
    for (const std::size_t i : order) sorted.push_back(std::move(items[i]));
    items = std::move(sorted);
}

}  // namespace velmora
