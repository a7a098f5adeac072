// Sorting large key arrays on several threads: sorted runs, then rounds of pairwise merges.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora {

// Runs f(0) ... f(n - 1), on threads where they can be started and on the calling thread otherwise.
template <class F>
void run_parallel(size_t n, F f) {
  std::vector<std::thread> threads;
  threads.reserve(n);
  size_t started = 0;
  for (size_t i = 1; i < n; ++i) {
    try {
      threads.emplace_back(f, i);
      ++started;
    } catch (const std::system_error&) {
      break;
    }
  }
  f(0);
  for (size_t i = started + 1; i < n; ++i) f(i);
  for (auto& t : threads) t.join();
}

// Sorts `v` by `less`, which must be a strict total order (the result then does not depend on the split).
template <class T, class Less>
void parallel_sort(std::vector<T>& v, Less less) {
  constexpr size_t kMinPerThread = 1 << 16;
  const size_t n = v.size();
  size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 16);
  threads = std::min(threads, n / kMinPerThread);
  if (threads <= 1) {
    std::sort(v.begin(), v.end(), less);
    return;
  }
  std::vector<size_t> bounds(threads + 1);
  for (size_t i = 0; i <= threads; ++i) bounds[i] = n * i / threads;
  run_parallel(threads, [&](size_t i) { std::sort(v.begin() + bounds[i], v.begin() + bounds[i + 1], less); });
  std::vector<T> buffer(n);
  std::vector<T>* from = &v;
  std::vector<T>* to = &buffer;
  while (bounds.size() > 2) {
    const size_t runs = bounds.size() - 1;
    const size_t pairs = runs / 2;
    run_parallel(pairs, [&](size_t p) {
      auto b = from->begin();
      std::merge(b + bounds[2 * p], b + bounds[2 * p + 1], b + bounds[2 * p + 1], b + bounds[2 * p + 2],
                 to->begin() + bounds[2 * p], less);
    });
    if (runs % 2 == 1)
      std::copy(from->begin() + bounds[runs - 1], from->begin() + bounds[runs], to->begin() + bounds[runs - 1]);
    std::vector<size_t> next;
    for (size_t i = 0; i < bounds.size(); i += 2) next.push_back(bounds[i]);
    if (next.back() != n) next.push_back(n);
    bounds.swap(next);
    std::swap(from, to);
  }
  if (from != &v) v.swap(*from);
}

}  // namespace velmora
