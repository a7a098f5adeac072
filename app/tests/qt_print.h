// Readable Qt values in test failure messages.
#pragma once

#include <ostream>

#include <QByteArray>
#include <QString>
#include <QStringList>

// GoogleTest finds these overloads through argument-dependent lookup, so they must stay in the
// global namespace, where the Qt types are declared.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QByteArray& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) {
  *os << '[' << l.join(", ").toStdString() << ']';
}
