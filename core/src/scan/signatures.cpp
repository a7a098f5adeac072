#include "scan/signatures.h"

#include <algorithm>
#include <cstring>

namespace velmora {

namespace {

using namespace std::string_view_literals;
using C = FileCategory;
using R = SizeRule;

constexpr uint64_t MiB = 1048576ull;
constexpr uint64_t GiB = 1024ull * MiB;

}  // namespace

// Bytes are written as \x escapes throughout so that no escape swallows a following hex letter.
//
// The last number of a row with a footer is its footer reach: how far from the file's start the footer is
// sought once it was not in the file's own read buffer. Past it the file keeps the cap of its own buffer, so
// a header whose footer never comes (a fragment, or a header in unrelated bytes) does not become a file of
// the row's maximum size. Each reach lies well above the files the kind is made as in ordinary use, so that a
// real file's footer is still found:
//   jpg 64 MiB   photos of cameras and phones stay near 10 MB, even 100-megapixel ones below 50 MB;
//   png 128 MiB  screenshots and renders are a few MB, very large images tens of MB;
//   gif 32 MiB   animations are kept to a few MB, since the format compresses poorly;
//   pdf 256 MiB  scanned books of several hundred pages reach 100 to 200 MB;
//   docx 128 MiB documents are text with pictures, a few MB, large ones tens of MB;
//   rtf 32 MiB   text with a few embedded pictures;
//   zip 4 GiB    an archive without the 64-bit extension records has 32-bit offsets, so its end record lies
//                within 4 GiB of its start; only larger archives, rare outside backups, are cut to the cap.
const SignatureTable SIGNATURE_TABLE = {{
    {R::JpegMarkers, "jpg", "JPEG 影像", "\xFF\xD8\xFF"sv, 0, "\xFF\xD9"sv, 2, 128 * MiB, C::Image, false,
     64 * MiB},
    {R::PngChunks, "png", "PNG 影像", "\x89\x50\x4E\x47\x0D\x0A\x1A\x0A"sv, 0, "\x49\x45\x4E\x44"sv, 8,
     256 * MiB, C::Image, false, 128 * MiB},
    {R::GifBlocks, "gif", "GIF 影像", "\x47\x49\x46\x38"sv, 0, "\x3B"sv, 1, 64 * MiB, C::Image, false,
     32 * MiB},
    {R::BmpSize, "bmp", "BMP 影像", "\x42\x4D"sv, 0, {}, 0, 512 * MiB, C::Image},
    {R::RiffSize, "webp", "WebP 影像", "\x57\x45\x42\x50"sv, 8, {}, 0, 64 * MiB, C::Image},
    {R::TiffIfds, "tif", "TIFF 影像", "\x49\x49\x2A\x00"sv, 0, {}, 0, 1 * GiB, C::Image},
    {R::TiffIfds, "tif", "TIFF 影像 (MM)", "\x4D\x4D\x00\x2A"sv, 0, {}, 0, 1 * GiB, C::Image},
    {R::TiffIfds,
     "cr2",
     "Canon RAW",
     "\x49\x49\x2A\x00\x10\x00\x00\x00\x43\x52"sv,
     0,
     {},
     0,
     256 * MiB,
     C::Image},
    {R::PsdSections, "psd", "Photoshop 檔", "\x38\x42\x50\x53"sv, 0, {}, 0, 2 * GiB, C::Image},
    {R::BoxWalk, "heic", "HEIC 影像", "\x66\x74\x79\x70\x68\x65\x69\x63"sv, 4, {}, 0, 128 * MiB, C::Image},
    {R::IcoDirectory, "ico", "Windows 圖示", "\x00\x00\x01\x00"sv, 0, {}, 0, 2 * MiB, C::Image},
    {R::BoxWalk, "mp4", "MP4 影片", "\x66\x74\x79\x70"sv, 4, {}, 0, 16 * GiB, C::Video},
    {R::BoxWalk, "mov", "QuickTime 影片", "\x6D\x6F\x6F\x76"sv, 4, {}, 0, 16 * GiB, C::Video},
    {R::RiffSize, "avi", "AVI 影片", "\x41\x56\x49\x20"sv, 8, {}, 0, 16 * GiB, C::Video},
    {R::MatroskaSegment, "mkv", "Matroska 影片", "\x1A\x45\xDF\xA3"sv, 0, {}, 0, 32 * GiB, C::Video},
    {R::FlvTags, "flv", "Flash 影片", "\x46\x4C\x56\x01"sv, 0, {}, 0, 4 * GiB, C::Video},
    {R::AsfFileSize, "wmv", "WMV 影片", "\x30\x26\xB2\x75\x8E\x66\xCF\x11"sv, 0, {}, 0, 16 * GiB, C::Video},
    {R::Mp3Frames, "mp3", "MP3 音訊 (ID3)", "\x49\x44\x33"sv, 0, {}, 0, 512 * MiB, C::Audio},
    {R::RiffSize, "wav", "WAV 音訊", "\x57\x41\x56\x45"sv, 8, {}, 0, 4 * GiB, C::Audio},
    {R::FlacFrames, "flac", "FLAC 音訊", "\x66\x4C\x61\x43"sv, 0, {}, 0, 1 * GiB, C::Audio},
    {R::OggPages, "ogg", "Ogg 音訊", "\x4F\x67\x67\x53"sv, 0, {}, 0, 1 * GiB, C::Audio},
    {R::BoxWalk, "m4a", "M4A 音訊", "\x66\x74\x79\x70\x4D\x34\x41"sv, 4, {}, 0, 512 * MiB, C::Audio},
    {R::FooterOrCap, "pdf", "PDF 文件", "\x25\x50\x44\x46\x2D"sv, 0, "\x25\x25\x45\x4F\x46"sv, 5, 512 * MiB,
     C::Document, true, 256 * MiB},
    {R::FooterOrCap, "docx", "Word 文件", "\x50\x4B\x03\x04\x14\x00\x06\x00"sv, 0, "\x50\x4B\x05\x06"sv, 22,
     256 * MiB, C::Document, false, 128 * MiB},
    {R::OleFat,
     "doc",
     "Word 97 文件",
     "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv,
     0,
     {},
     0,
     256 * MiB,
     C::Document},
    {R::RtfGroups, "rtf", "RTF 文件", "\x7B\x5C\x72\x74\x66"sv, 0, "\x7D"sv, 1, 64 * MiB, C::Document, false,
     32 * MiB},
    {R::XmlRoot, "xml", "XML 文件", "\x3C\x3F\x78\x6D\x6C"sv, 0, {}, 0, 64 * MiB, C::Document},
    {R::FooterOrCap, "zip", "ZIP 壓縮檔", "\x50\x4B\x03\x04"sv, 0, "\x50\x4B\x05\x06"sv, 22, 8 * GiB,
     C::Archive, false, 4 * GiB},
    {R::RarBlocks, "rar", "RAR 壓縮檔", "\x52\x61\x72\x21"sv, 0, {}, 0, 8 * GiB, C::Archive},
    {R::SevenZipHeader, "7z", "7-Zip 壓縮檔", "\x37\x7A\xBC\xAF\x27\x1C"sv, 0, {}, 0, 8 * GiB, C::Archive},
    {R::GzipStream, "gz", "GZip 壓縮檔", "\x1F\x8B\x08"sv, 0, {}, 0, 4 * GiB, C::Archive},
    {R::IsoVolume,
     "iso",
     "ISO 映像",
     "\x43\x44\x30\x30\x31"sv,
     kIsoHeaderOffset,
     {},
     0,
     32 * GiB,
     C::Archive},
    {R::SqlitePages,
     "sqlite",
     "SQLite 資料庫",
     "\x53\x51\x4C\x69\x74\x65\x20\x66\x6F\x72\x6D\x61\x74\x20\x33\x00"sv,
     0,
     {},
     0,
     8 * GiB,
     C::Database},
    {R::FooterOrCap,
     "mdb",
     "Access 資料庫",
     "\x00\x01\x00\x00\x53\x74\x61\x6E"sv,
     0,
     {},
     0,
     2 * GiB,
     C::Database},
    {R::PstHeader, "pst", "Outlook 郵件庫", "\x21\x42\x44\x4E"sv, 0, {}, 0, 64 * GiB, C::Database},
    {R::PeSections, "exe", "Windows 執行檔", "\x4D\x5A"sv, 0, {}, 0, 1 * GiB, C::Executable},
}};

std::optional<size_t> first_signature_row_at_start(std::span<const std::byte> bytes) {
  for (size_t i = 0; i < SIGNATURE_TABLE.size(); ++i) {
    const auto& row = SIGNATURE_TABLE[i];
    const uint64_t end = row.header_offset + row.header.size();
    if (end > bytes.size()) continue;
    if (std::memcmp(bytes.data() + row.header_offset, row.header.data(), row.header.size()) == 0) return i;
  }
  return std::nullopt;
}

bool is_signature_extension(std::string_view ext) {
  return std::any_of(SIGNATURE_TABLE.begin(), SIGNATURE_TABLE.end(),
                     [&](const SignatureEntry& e) { return e.ext == ext; });
}

}  // namespace velmora
