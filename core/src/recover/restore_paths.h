// Where a restored file goes: names from a damaged or foreign file system cleaned into names Windows
// accepts and that cannot climb out of the destination, and the rename, skip and overwrite policies for a
// name that is already taken.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace velmora {

enum class CollisionPolicy : uint8_t { Rename = 0, Skip = 1, Overwrite = 2 };

// Whether Windows opens the name as a device wherever it stands in a path, with or without an extension:
// the part before the first dot, trailing blanks dropped, in any case, is CON, PRN, AUX, NUL, or COM or LPT
// followed by one digit 1 to 9 or a superscript one, two or three ("COM\u00B9"). COM0, LPT0, COM10 and the
// console's CONIN$ and CONOUT$ (a device only as the whole path) are plain names. The restore, the
// destination check and the native desktop's subfolder field all go by this one rule.
bool is_reserved_device_name(std::string_view name);

// One cleaned path component: never empty, never holding a separator or a reserved device name.
std::string sanitize_path_component(std::string_view text);

// The destination folder (unchanged), then with `preserve_structure` every piece of `directory` cleaned, then
// the cleaned name, joined by backslashes. Each component is also cut to the length the system takes, its
// extension kept. With an empty destination the path is relative to it.
std::string restore_destination_path(std::string_view destination, std::string_view directory,
                                     std::string_view name, bool preserve_structure);

// "{stem} ({n}){ext}" beside the last component of `path`, the stem cut when the name would be too long.
std::string rename_candidate(std::string_view path, uint32_t n);

// The path without its last backslash and component; empty when there is none.
std::string_view parent_folder(std::string_view path);

constexpr uint32_t kFirstRenameNumber = 2;
constexpr uint32_t kLastRenameNumber = 9999;

inline constexpr char kSkippedMessage[] = "目的地已有同名檔案，依設定跳過";
inline constexpr char kNoFreeNameText[] = "同名檔案過多，無法產生唯一檔名";

// Whether anything (file or folder) is at a path; a failed query counts as free.
using ExistsFn = std::function<bool(std::string_view path)>;
// Creates the file: exclusively (fails with 80 when something is there) or created-or-truncated.
using CreateFn = std::function<platform::SysResult<platform::File>(std::string_view path, bool exclusive)>;

ExistsFn system_exists();
CreateFn system_create();

// The decision taken before any data is read.
struct TargetChoice {
  enum class Kind { Write, Skip, NoFreeName } kind = Kind::Write;
  std::string original;                       // the record's own path, which rename candidates are made from
  std::string path;                           // the path to create
  uint32_t next_number = kFirstRenameNumber;  // the rename number to try after `path`
};
TargetChoice choose_target(const std::string& path, CollisionPolicy policy, const ExistsFn& exists);

// Creates the chosen file. With rename and skip the creation is exclusive, so a file that appeared since the
// check is never overwritten: rename moves on to the next free candidate, skip skips.
struct OpenedTarget {
  enum class Kind { Opened, Skip, NoFreeName, Failed } kind = Kind::Failed;
  platform::File file;
  std::string path;
  uint32_t code = 0;  // Failed: the system's error code
};
OpenedTarget create_target(const TargetChoice& choice, CollisionPolicy policy, const ExistsFn& exists,
                           const CreateFn& create);

}  // namespace velmora
