#include "scan/formats/gzip.h"

#include <algorithm>
#include <array>
#include <memory>

#include "scan/file_fields.h"
#include "scan/formats/walk_steps.h"

#if VELMORA_HAVE_ZLIB
#include <zlib.h>
#endif

namespace velmora {

using namespace file_fields;
using namespace walk_steps;

// Reserved flag bits are zero.
bool gzip_walk_check(std::span<const std::byte> f) { return f.size() < 4 || (u8(f.data() + 3) & 0xE0) == 0; }

// ---- GZip: the deflate stream inflated to its end, then the 8-byte trailer (zlib checks both) ----

#if VELMORA_HAVE_ZLIB
struct GzipStream {
  z_stream z{};
  bool open = false;
  ~GzipStream() {
    if (open) inflateEnd(&z);
  }
};

bool gzip_walk_available() { return true; }

WalkResult gzip_run(Walk& w, const WalkView& v) {
  if (!w.gz) {
    w.gz = std::make_shared<GzipStream>();
    if (inflateInit2(&w.gz->z, 16 + MAX_WBITS) != Z_OK) return fail();
    w.gz->open = true;
    w.pos = w.start;
    // The stream is confirmed once its header and first deflate block have inflated without error.
    w.confirmed = false;
    w.b = 0;
  }
  z_stream& z = w.gz->z;
  static thread_local std::array<unsigned char, 65536> sink;
  for (;;) {
    if (w.pos >= w.limit) return fail();
    std::byte one{};
    const std::byte* p = v.ptr(w.pos, 1);
    size_t avail = p ? size_t(v.end() - w.pos) : 0;
    if (!p) {
      if (!v.get(w.pos, 1, &one)) return need(w.pos, 1);
      p = &one;
      avail = 1;
    }
    avail = size_t(std::min<uint64_t>(avail, std::min<uint64_t>(w.limit - w.pos, 1u << 30)));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(p));
    z.avail_in = uInt(avail);
    int r = Z_OK;
    while (z.avail_in > 0 && r == Z_OK) {
      z.next_out = sink.data();
      z.avail_out = uInt(sink.size());
      if (w.confirmed) {
        r = inflate(&z, Z_NO_FLUSH);
        continue;
      }
      // Block by block until the first one ends: inflate stops after the header and after each block.
      r = inflate(&z, Z_BLOCK);
      if (r == Z_OK && (z.data_type & 128) != 0 && ++w.b == 2) w.confirmed = true;
    }
    w.pos += avail - z.avail_in;
    if (r == Z_STREAM_END) {
      inflateEnd(&z);
      w.gz->open = false;
      return done(w, w.pos);
    }
    if (r != Z_OK && r != Z_BUF_ERROR) return fail();
  }
}
#else
struct GzipStream {};
bool gzip_walk_available() { return false; }
WalkResult gzip_run(Walk&, const WalkView&) { return fail(); }
}  // namespace
#endif

}  // namespace velmora
