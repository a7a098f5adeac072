/*
 * Checks the labels and the extension lookup against expectations written out by hand, not derived
 * from the table under test. A label out of order, or a listed extension that is dropped or moved
 * to another category, therefore fails here.
 */
#include "records/categories.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(CategoryLabels, AreTheFolderNamesInCategoryOrder) {
  EXPECT_EQ(category_label(FileCategory::Image), "圖片");
  EXPECT_EQ(category_label(FileCategory::Video), "影片");
  EXPECT_EQ(category_label(FileCategory::Audio), "音訊");
  EXPECT_EQ(category_label(FileCategory::Document), "文件");
  EXPECT_EQ(category_label(FileCategory::Archive), "壓縮檔");
  EXPECT_EQ(category_label(FileCategory::Database), "資料庫");
  EXPECT_EQ(category_label(FileCategory::Executable), "程式");
  EXPECT_EQ(category_label(FileCategory::Other), "其他");
}

// An extension added only to the lookup table goes unnoticed, so a new one has to be entered in
// these lists as well.
TEST(CategoryFromExtension, EveryListedExtension) {
  const struct {
    FileCategory category;
    std::vector<std::string> exts;
  } lists[] = {
      {FileCategory::Image, {"jpg", "jpeg", "png", "gif", "bmp", "tif", "tiff", "webp", "heic", "heif",
                             "svg", "ico",  "psd", "raw", "cr2", "cr3", "nef",  "arw",  "dng",  "orf"}},
      {FileCategory::Video,
       {"mp4", "mov", "avi", "mkv", "wmv", "flv", "webm", "m4v", "mpg", "mpeg", "3gp", "ts", "vob"}},
      {FileCategory::Audio, {"mp3", "wav", "flac", "aac", "ogg", "m4a", "wma", "opus", "aiff", "mid"}},
      {FileCategory::Document, {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt",  "rtf",   "odt",
                                "ods", "odp", "csv",  "md",  "html", "htm", "xml",  "epub", "pages", "key"}},
      {FileCategory::Archive, {"zip", "rar", "7z", "tar", "gz", "bz2", "xz", "iso", "cab", "dmg", "zst"}},
      {FileCategory::Database,
       {"db", "sqlite", "sqlite3", "mdb", "accdb", "pst", "ost", "mdf", "ldf", "bak"}},
      {FileCategory::Executable, {"exe", "dll", "sys", "msi", "bat", "cmd", "ps1", "com", "scr", "ocx"}},
  };
  // The extension is streamed into the failure message, since the loop would otherwise not tell
  // which one failed.
  for (const auto& l : lists)
    for (const auto& e : l.exts) EXPECT_EQ(category_from_extension(e), l.category) << e;
}

TEST(CategoryFromExtension, UnknownCaseAndLengthGiveOther) {
  // "sqlite33" has 8 characters, one past the longest bucket, and "a" is one short of the
  // shortest; "mp" and "jpgx" show that neither a prefix nor an extended form matches. The
  // explicit length 3 keeps the zero byte in the view, which a plain literal would lose.
  for (std::string_view e : std::initializer_list<std::string_view>{"", "a", "JPG", ".jpg", "docm", "jpgx",
                                                                    "sqlite33", "abcdefghij", "j", "p", "Jpg",
                                                                    "mp", "ex", std::string_view("jp\0", 3)})
    EXPECT_EQ(category_from_extension(e), FileCategory::Other) << e;
}

}  // namespace
}  // namespace velmora
