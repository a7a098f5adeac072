// Sorting large key arrays on several threads (a sample sort: split by sampled keys into buckets, then sort
// the buckets side by side), and a helper that runs work on several threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora {

// Threads worth using for `n` items when each should get at least `min_per_thread`.
inline size_t worker_count(size_t n, size_t min_per_thread) {
  size_t hw = std::max(1u, std::thread::hardware_concurrency());
  return std::max<size_t>(1, std::min({hw, size_t{16}, n / std::max<size_t>(1, min_per_thread)}));
}

// Helper threads that queries may still start: shared by all queries of the process, so that several views
// sorted at once do not start many times more threads than there are processors.
inline std::atomic<int>& spare_helper_threads() {
  static std::atomic<int> spare{static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) - 1};
  return spare;
}

// Runs f(0) ... f(n - 1): on helper threads as far as the shared allowance and the system let it start them,
// the rest on the calling thread.
template <class F>
void run_parallel(size_t n, F f) {
  if (n == 0) return;
  std::atomic<int>& spare = spare_helper_threads();
  int wanted = static_cast<int>(std::min<size_t>(n - 1, 64));
  int claimed = 0;
  for (int avail = spare.load(); avail > 0 && wanted > 0;) {
    int take = std::min(avail, wanted);
    if (spare.compare_exchange_weak(avail, avail - take)) {
      claimed = take;
      break;
    }
  }
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(claimed));
  for (int i = 1; i <= claimed; ++i) {
    try {
      threads.emplace_back(f, static_cast<size_t>(i));
    } catch (const std::system_error&) {
      break;
    }
  }
  const size_t started = threads.size();
  spare.fetch_add(claimed - static_cast<int>(started));
  f(0);
  for (size_t i = started + 1; i < n; ++i) f(i);
  for (auto& t : threads) t.join();
  spare.fetch_add(static_cast<int>(started));
}

// Calls f(begin, end) over `parts` consecutive slices of [0, n).
template <class F>
void for_slices(size_t n, size_t parts, F f) {
  run_parallel(parts, [&](size_t i) { f(n * i / parts, n * (i + 1) / parts); });
}

// Sorts the `n` elements at `data` by `less`, which must be a strict total order, so that the result does not
// depend on how the work was split. `spare` (n elements) and `bucket_of` (n entries) are working memory that
// the caller provides; returns where the sorted elements are: `data` or `spare`.
template <class T, class Less>
T* parallel_sort(T* data, size_t n, T* spare, uint16_t* bucket_of, Less less) {
  const size_t threads = worker_count(n, size_t{1} << 16);
  if (threads <= 1) {
    std::sort(data, data + n, less);
    return data;
  }
  // Splitters from an evenly spaced sample; with a total order every key is distinct, so the buckets come
  // out roughly even whatever the data.
  const size_t buckets = threads * 8;
  const size_t per_bucket = 32;
  std::vector<T> sample;
  sample.reserve(buckets * per_bucket);
  for (size_t i = 0; i < buckets * per_bucket; ++i) sample.push_back(data[i * (n / (buckets * per_bucket))]);
  std::sort(sample.begin(), sample.end(), less);
  std::vector<T> splitters;
  for (size_t b = 1; b < buckets; ++b) splitters.push_back(sample[b * per_bucket]);

  std::vector<std::vector<size_t>> counts(threads, std::vector<size_t>(buckets, 0));
  run_parallel(threads, [&](size_t t) {
    for (size_t i = n * t / threads; i < n * (t + 1) / threads; ++i) {
      auto b = static_cast<uint16_t>(std::upper_bound(splitters.begin(), splitters.end(), data[i], less) -
                                     splitters.begin());
      bucket_of[i] = b;
      ++counts[t][b];
    }
  });
  std::vector<size_t> bucket_start(buckets + 1, 0);
  std::vector<std::vector<size_t>> next(threads, std::vector<size_t>(buckets, 0));
  size_t at = 0;
  for (size_t b = 0; b < buckets; ++b) {
    bucket_start[b] = at;
    for (size_t t = 0; t < threads; ++t) {
      next[t][b] = at;
      at += counts[t][b];
    }
  }
  bucket_start[buckets] = n;
  run_parallel(threads, [&](size_t t) {
    for (size_t i = n * t / threads; i < n * (t + 1) / threads; ++i) spare[next[t][bucket_of[i]]++] = data[i];
  });
  std::atomic<size_t> next_bucket{0};
  run_parallel(threads, [&](size_t) {
    for (size_t b; (b = next_bucket.fetch_add(1)) < buckets;)
      std::sort(spare + bucket_start[b], spare + bucket_start[b + 1], less);
  });
  return spare;
}

}  // namespace velmora
