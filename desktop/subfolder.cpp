#include "subfolder.h"

#include "list_models.h"
#include "recover/restore_paths.h"

namespace velmora::desktop {

const std::string_view kSubfolderRule =
    "子資料夾只能是一個資料夾名稱：不能含有 \\ / : * ? \" < > | 或 ..，結尾不能是句點或空白，"
    "也不能是 CON、NUL、COM1 之類的裝置名稱。";

std::optional<std::string> plain_subfolder(const QString& text) {
  QString name = text.trimmed();
  while (!name.isEmpty() && (name.front() == u'\\' || name.front() == u'/')) name.remove(0, 1);
  while (!name.isEmpty() && (name.back() == u'\\' || name.back() == u'/')) name.chop(1);
  if (name.isEmpty()) return std::string();
  for (const QChar c : name)
    if (c.unicode() < 0x20 || QStringView(u"\\/:*?\"<>|").contains(c)) return std::nullopt;
  if (name.endsWith(u'.') || name.endsWith(u' ')) return std::nullopt;
  std::string out = utf8(name);
  if (is_reserved_device_name(out)) return std::nullopt;
  return out;
}

}  // namespace velmora::desktop
