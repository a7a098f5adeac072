/*
 * Compares complete display strings for each error kind, then checks which kinds expose a code. A
 * change to the wording, spacing or full-width punctuation of a template therefore fails here.
 */
#include "error/core_error.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(CoreErrorDisplay, TemplatesOfEveryKind) {
  struct Case {
    CoreError error;
    const char* text;
  };
  // Codes 0 and 9999 are not in the message table and take its fallback text, while the number is
  // still printed. The LBA 123456789012 needs more than 32 bits, so a narrowed field would show
  // up. The last two rows show that Other adds no prefix, even to an empty text.
  const Case cases[] = {
      {CoreError::win32("ReadFile", 23), "ReadFile 失敗 (Win32 錯誤 23: 資料錯誤 (CRC) — 壞軌)"},
      {CoreError::win32("ReadFile", 0), "ReadFile 失敗 (Win32 錯誤 0: 未知錯誤)"},
      {CoreError::win32("GetQueuedCompletionStatus", 9999),
       "GetQueuedCompletionStatus 失敗 (Win32 錯誤 9999: 未知錯誤)"},
      {CoreError::win32("CreateFileW(PhysicalDrive)", 5),
       "CreateFileW(PhysicalDrive) 失敗 (Win32 錯誤 5: 拒絕存取 — 請以管理員身分執行)"},
      {CoreError::win32("X", 1), "X 失敗 (Win32 錯誤 1: 功能不支援)"},
      {CoreError::win32("X", 21), "X 失敗 (Win32 錯誤 21: 裝置未就緒)"},
      {CoreError::win32("X", 27), "X 失敗 (Win32 錯誤 27: 找不到磁區)"},
      {CoreError::win32("X", 32), "X 失敗 (Win32 錯誤 32: 檔案被其他程序鎖定)"},
      {CoreError::win32("X", 87), "X 失敗 (Win32 錯誤 87: 參數錯誤 — 可能是讀取未對齊磁區大小)"},
      {CoreError::win32("X", 1117), "X 失敗 (Win32 錯誤 1117: I/O 裝置錯誤 — 硬碟可能已物理損壞)"},
      {CoreError::admin_required(), "需要管理員權限才能存取實體磁碟 (\\\\.\\PhysicalDriveX)"},
      {CoreError::bad_sector(0, 23), "LBA 0 讀取失敗（壞軌，錯誤 23）"},
      {CoreError::bad_sector(123456789012ULL, 27), "LBA 123456789012 讀取失敗（壞軌，錯誤 27）"},
      {CoreError::parse("x"), "結構解析失敗: x"},
      {CoreError::unsafe_destination("y"), "目的地不安全，操作已阻擋: y"},
      {CoreError::io("No space left on device"), "I/O 錯誤: No space left on device"},
      {CoreError::index("z"), "索引資料庫錯誤: z"},
      {CoreError::other("找不到 PhysicalDrive7"), "找不到 PhysicalDrive7"},
      {CoreError::other(""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_core_error(c.error), c.text);
}

TEST(CoreErrorDisplay, OnlyWin32AndBadSectorCarryACode) {
  EXPECT_EQ(CoreError::win32("ReadFile", 23).code(), 23u);
  EXPECT_EQ(CoreError::bad_sector(5, 27).code(), 27u);
  EXPECT_FALSE(CoreError::admin_required().has_code());
  // The 28 is stored, but code() hides it for this kind; os_code() would return it.
  EXPECT_EQ(CoreError::io("x", 28).code(), 0u);
  EXPECT_EQ(CoreError::other("x").code(), 0u);
}

}  // namespace
}  // namespace velmora
