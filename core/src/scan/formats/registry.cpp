#include "scan/formats/registry.h"

#include <algorithm>
#include <string_view>

#include "scan/formats/access.h"
#include "scan/formats/asf.h"
#include "scan/formats/bmp.h"
#include "scan/formats/flac.h"
#include "scan/formats/flv.h"
#include "scan/formats/gif.h"
#include "scan/formats/gzip.h"
#include "scan/formats/ico.h"
#include "scan/formats/iso.h"
#include "scan/formats/isobmff.h"
#include "scan/formats/jpeg.h"
#include "scan/formats/matroska.h"
#include "scan/formats/mp3.h"
#include "scan/formats/ogg.h"
#include "scan/formats/ole.h"
#include "scan/formats/pdf.h"
#include "scan/formats/pe.h"
#include "scan/formats/png.h"
#include "scan/formats/psd.h"
#include "scan/formats/pst.h"
#include "scan/formats/rar.h"
#include "scan/formats/riff.h"
#include "scan/formats/rtf.h"
#include "scan/formats/sevenzip.h"
#include "scan/formats/sqlite.h"
#include "scan/formats/tiff.h"
#include "scan/formats/xml.h"
#include "scan/formats/zip.h"

namespace velmora {

namespace {

// Table order: the order decides which row wins in a look-up by table order (first_signature_row_at_start).
constexpr std::array<FormatRow, kSignatureCount> kRows = {{
    kJpegFormat,   kPngFormat,  kGifFormat,      kBmpFormat,    kWebpFormat, kTiffFormat,
    kTiffMmFormat, kCr2Format,  kPsdFormat,      kHeicFormat,   kIcoFormat,  kMp4Format,
    kMovFormat,    kAviFormat,  kMatroskaFormat, kFlvFormat,    kWmvFormat,  kMp3Format,
    kWavFormat,    kFlacFormat, kOggFormat,      kM4aFormat,    kPdfFormat,  kDocxFormat,
    kDocFormat,    kRtfFormat,  kXmlFormat,      kZipFormat,    kRarFormat,  kSevenZipFormat,
    kGzipFormat,   kIsoFormat,  kSqliteFormat,   kAccessFormat, kPstFormat,  kExeFormat,
}};

constexpr size_t row_of_key(std::string_view key) {
  for (size_t i = 0; i < kRows.size(); ++i)
    if (kRows[i].key == key) return i;
  return kRows.size();
}

constexpr bool keys_unique() {
  for (size_t i = 0; i < kRows.size(); ++i)
    if (kRows[i].key.empty() || row_of_key(kRows[i].key) != i) return false;
  return true;
}
static_assert(keys_unique(), "every row has a key of its own");

// The order rows are tried in at one position: table order, but a row that names a row it is tried before
// comes just ahead of that row when the table has it later. The order follows the rows' keys, so reordering
// the table moves no row past one it must precede.
constexpr std::array<uint16_t, kSignatureCount> try_rows() {
  std::array<uint16_t, kSignatureCount> order{};
  for (size_t i = 0; i < order.size(); ++i) order[i] = uint16_t(i);
  const auto place = [&](size_t row) {
    size_t at = 0;
    while (order[at] != row) ++at;
    return at;
  };
  for (size_t row = 0; row < kRows.size(); ++row) {
    if (kRows[row].tried_before.empty()) continue;
    const size_t target = row_of_key(kRows[row].tried_before);
    if (target >= kRows.size() || target == row) throw "a row is tried before another row of the table";
    size_t from = place(row);
    const size_t to = place(target);
    for (; from > to; --from) order[from] = order[from - 1];
    order[from] = uint16_t(row);
  }
  return order;
}
constexpr std::array<uint16_t, kSignatureCount> kTryRows = try_rows();

constexpr SignatureTable table_of_rows() {
  SignatureTable t{};
  for (size_t i = 0; i < kRows.size(); ++i) t[i] = kRows[i].signature;
  return t;
}

// The first row of each size rule, by the rule's number.
constexpr std::array<const FormatRow*, 64> rows_by_rule() {
  std::array<const FormatRow*, 64> t{};
  for (size_t i = kRows.size(); i-- > 0;) {
    const auto rule = uint8_t(kRows[i].signature.size_rule);
    if (rule >= t.size()) throw "size rules are numbered below 64";
    t[rule] = &kRows[i];
  }
  return t;
}
constexpr std::array<const FormatRow*, 64> kByRule = rows_by_rule();

static_assert(row_of_key("iso") == kIsoRow, "kIsoRow names the ISO 9660 row");

}  // namespace

// Both are made by the compiler, so that no initializer of another file can see them unmade.
constinit const std::array<FormatRow, kSignatureCount> FORMAT_ROWS = kRows;
constinit const SignatureTable SIGNATURE_TABLE = table_of_rows();

const FormatRow* format_of_rule(SizeRule rule) {
  return uint8_t(rule) < kByRule.size() ? kByRule[uint8_t(rule)] : nullptr;
}

std::span<const uint16_t, kSignatureCount> try_order() { return kTryRows; }

}  // namespace velmora
