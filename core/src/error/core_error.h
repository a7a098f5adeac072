// The one error type of the core library and its display texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace velmora {

// Message shown for a Windows error code; "未知錯誤" for any code not in the table.
std::string_view win32_error_message(uint32_t code);

class CoreError {
 public:
  // The order is the tag number.
  enum class Kind : uint8_t { Win32, AdminRequired, BadSector, Parse, UnsafeDestination, Io, Index, Other };

  // `operation` must be a literal: Win32 errors never own their operation name.
  static CoreError win32(const char* operation, uint32_t code);
  static CoreError admin_required();
  static CoreError bad_sector(uint64_t lba, uint32_t code);
  static CoreError parse(std::string text);
  static CoreError unsafe_destination(std::string reason);
  // `os_text` is the operating system's own display text of the failure.
  static CoreError io(std::string os_text, uint32_t os_code = 0);
  static CoreError index(std::string text);
  static CoreError other(std::string text);

  Kind kind() const { return kind_; }
  const char* operation() const { return operation_; }
  // The Windows code of Win32 and BadSector errors; 0 for every other kind.
  uint32_t code() const { return (kind_ == Kind::Win32 || kind_ == Kind::BadSector) ? code_ : 0; }
  bool has_code() const { return kind_ == Kind::Win32 || kind_ == Kind::BadSector; }
  uint64_t lba() const { return lba_; }
  // The owned text of Parse, UnsafeDestination, Io, Index and Other errors.
  const std::string& text() const { return text_; }
  uint32_t os_code() const { return kind_ == Kind::Io ? code_ : 0; }

  // The fixed Traditional Chinese display form.
  std::string display() const;

  // Operation names are compared as texts: the same literal may have several addresses.
  bool operator==(const CoreError& o) const;

 private:
  static CoreError with_text(Kind k, std::string text);

  Kind kind_ = Kind::Other;
  const char* operation_ = "";
  uint32_t code_ = 0;
  uint64_t lba_ = 0;
  std::string text_;
};

// The display form of an error, as every front end shows it.
inline std::string fmt_core_error(const CoreError& e) { return e.display(); }

template <class T>
using Result = Expected<T, CoreError>;

inline Unexpected<CoreError> fail(CoreError e) { return {std::move(e)}; }

}  // namespace velmora
