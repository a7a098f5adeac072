/*
 * Builds error values through named factories and renders them as Traditional Chinese text. Each
 * factory starts from a default error and sets only what its kind needs; the kind then decides
 * which fields the display reads. A Win32 error also has its code looked up in the message table,
 * where an unlisted code gets a general text.
 */
#include "error/core_error.h"

#include <cstring>

namespace velmora {

std::string_view win32_error_message(uint32_t code) {
  switch (code) {
    case 1:
      return "功能不支援";
    case 5:
      return "拒絕存取 — 請以管理員身分執行";
    case 21:
      return "裝置未就緒";
    case 23:
      return "資料錯誤 (CRC) — 壞軌";
    case 27:
      return "找不到磁區";
    case 32:
      return "檔案被其他程序鎖定";
    case 87:
      return "參數錯誤 — 可能是讀取未對齊磁區大小";
    case 1117:
      return "I/O 裝置錯誤 — 硬碟可能已物理損壞";
    default:
      return "未知錯誤";
  }
}

CoreError CoreError::win32(const char* operation, uint32_t code) {
  CoreError e;
  e.kind_ = Kind::Win32;
  e.operation_ = operation;
  e.code_ = code;
  return e;
}

CoreError CoreError::admin_required() {
  CoreError e;
  e.kind_ = Kind::AdminRequired;
  return e;
}

CoreError CoreError::bad_sector(uint64_t lba, uint32_t code) {
  CoreError e;
  e.kind_ = Kind::BadSector;
  e.lba_ = lba;
  e.code_ = code;
  return e;
}

// Leaves operation_ at its default "", which lets the comparison call strcmp on errors without an
// operation.
CoreError CoreError::with_text(Kind k, std::string text) {
  CoreError e;
  e.kind_ = k;
  e.text_ = std::move(text);
  return e;
}

CoreError CoreError::parse(std::string text) { return with_text(Kind::Parse, std::move(text)); }
CoreError CoreError::unsafe_destination(std::string reason) {
  return with_text(Kind::UnsafeDestination, std::move(reason));
}
// The system code shares code_ with Win32 errors but is read through os_code(); code() gives 0 for
// this kind, and the display leaves the number out.
CoreError CoreError::io(std::string os_text, uint32_t os_code) {
  CoreError e = with_text(Kind::Io, std::move(os_text));
  e.code_ = os_code;
  return e;
}
CoreError CoreError::index(std::string text) { return with_text(Kind::Index, std::move(text)); }
CoreError CoreError::other(std::string text) { return with_text(Kind::Other, std::move(text)); }

// Compares fields the display may not show, so two Io errors with equal text but codes 28 and 5
// differ.
bool CoreError::operator==(const CoreError& o) const {
  return kind_ == o.kind_ && std::strcmp(operation_, o.operation_) == 0 && code_ == o.code_ &&
         lba_ == o.lba_ && text_ == o.text_;
}

std::string CoreError::display() const {
  switch (kind_) {
    case Kind::Win32:
      return std::string(operation_) + " 失敗 (Win32 錯誤 " + std::to_string(code_) + ": " +
             std::string(win32_error_message(code_)) + ")";
    case Kind::AdminRequired:
      return "需要管理員權限才能存取實體磁碟 (\\\\.\\PhysicalDriveX)";
    case Kind::BadSector:
      return "LBA " + std::to_string(lba_) + " 讀取失敗（壞軌，錯誤 " + std::to_string(code_) + "）";
    case Kind::Parse:
      return "結構解析失敗: " + text_;
    case Kind::UnsafeDestination:
      return "目的地不安全，操作已阻擋: " + text_;
    case Kind::Io:
      return "I/O 錯誤: " + text_;
    case Kind::Index:
      return "索引資料庫錯誤: " + text_;
    case Kind::Other:
      return text_;
  }
  // Reached only by a value outside the enumerators; without it such a value would run off the end
  // of the function.
  return text_;
}

}  // namespace velmora
