// The signature pass over an image in memory, as the deep scan runs it over a disk: the image cut into read
// buffers, the buffers carved in a chosen order by one matcher, then finished.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "scan/carver.h"

namespace velmora::test {

// Feeds `image` to one matcher as buffers cut at `cuts` (ascending; those outside the image are passed over),
// in the given order of buffers (numbers past the last buffer are passed over), then finishes it: every hit
// in the order the calls gave them. With `read_back` a walk reads back bytes of buffers carved before its
// own, as the scan job lets it read them from the disk.
inline std::vector<CarvedHit> carve_in_order(const std::vector<std::byte>& image,
                                             const std::vector<size_t>& cuts,
                                             const std::vector<size_t>& order, uint32_t sector = 512,
                                             bool read_back = true) {
  std::vector<std::pair<size_t, size_t>> chunks;
  size_t at = 0;
  for (size_t c : cuts) {
    if (c > at && c < image.size()) chunks.emplace_back(at, c - at), at = c;
  }
  chunks.emplace_back(at, image.size() - at);
  auto m = build_signature_matcher(sector, {});
  if (read_back)
    m.read_back = [&image](uint64_t offset, std::span<std::byte> out) -> size_t {
      if (offset >= image.size()) return 0;
      const size_t n = std::min<size_t>(out.size(), image.size() - size_t(offset));
      std::memcpy(out.data(), image.data() + offset, n);
      return n;
    };
  std::vector<CarvedHit> all;
  for (size_t i : order) {
    if (i >= chunks.size()) continue;
    auto h = carve_pass(m, chunks[i].first,
                        std::span<const std::byte>(image.data() + chunks[i].first, chunks[i].second));
    all.insert(all.end(), h.begin(), h.end());
  }
  auto rest = carve_finish(m);
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

}  // namespace velmora::test
