#include "subfolder.h"

#include <QStringList>

#include "list_models.h"

namespace velmora::desktop {

const std::string_view kSubfolderRule =
    "子資料夾只能是一個資料夾名稱：不能含有 \\ / : * ? \" < > | 或 ..，結尾不能是句點或空白，"
    "也不能是 CON、NUL、COM1 之類的裝置名稱。";

namespace {

bool is_device_name(const QString& name) {
  // Windows takes the part before the first dot, trailing blanks dropped, as the device.
  QString base = name.section(u'.', 0, 0);
  while (base.endsWith(u' ')) base.chop(1);
  base = base.toUpper();
  static const QStringList kNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (kNames.contains(base)) return true;
  if (base.size() == 4 &&
      (base.startsWith(QStringLiteral("COM")) || base.startsWith(QStringLiteral("LPT")))) {
    const QChar d = base[3];
    // The superscript digits count too.
    return (d >= u'0' && d <= u'9') || d == u'\u00B9' || d == u'\u00B2' || d == u'\u00B3';
  }
  return false;
}

}  // namespace

std::optional<std::string> plain_subfolder(const QString& text) {
  QString name = text.trimmed();
  while (!name.isEmpty() && (name.front() == u'\\' || name.front() == u'/')) name.remove(0, 1);
  while (!name.isEmpty() && (name.back() == u'\\' || name.back() == u'/')) name.chop(1);
  if (name.isEmpty()) return std::string();
  for (const QChar c : name)
    if (c.unicode() < 0x20 || QStringView(u"\\/:*?\"<>|").contains(c)) return std::nullopt;
  if (name.endsWith(u'.') || name.endsWith(u' ')) return std::nullopt;
  if (is_device_name(name)) return std::nullopt;
  return utf8(name);
}

}  // namespace velmora::desktop
