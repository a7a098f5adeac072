#include "security_policy.h"

#include <QRandomGenerator>

namespace velmora::shell {

SecurityPolicy SecurityPolicy::configured() {
  SecurityPolicy p;
  // The command channel is Qt's web channel transport, not a network request, and the shell has no
  // asset protocol of its own: the program's origin ('self') is the only one besides data and blob
  // addresses for images.
  p.directives_ = {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"font-src", {"'self'"}},
      {"img-src", {"'self'", "data:", "blob:"}},
      {"connect-src", {"'self'"}},
  };
  return p;
}

QString SecurityPolicy::completed(const QStringList& script_sources, const QString& script_nonce,
                                  const QString& style_nonce) const {
  QStringList parts;
  for (const PolicyDirective& d : directives_) {
    QStringList sources = d.sources;
    if (d.name == u"script-src") {
      sources << script_sources;
      if (!script_nonce.isEmpty()) sources << QStringLiteral("'nonce-%1'").arg(script_nonce);
    } else if (d.name == u"style-src" && !style_nonce.isEmpty()) {
      sources << QStringLiteral("'nonce-%1'").arg(style_nonce);
    }
    parts << d.name + u' ' + sources.join(u' ');
  }
  return parts.join(QStringLiteral("; "));
}

QString fresh_nonce() {
  quint32 words[4];
  QRandomGenerator::system()->fillRange(words);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toBase64());
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Position just after the opening tag `name` (matched without case, not a longer tag name), or -1.
qsizetype after_tag(const QByteArray& lower, QByteArrayView name, qsizetype from = 0) {
  for (qsizetype at = lower.indexOf(name, from); at >= 0; at = lower.indexOf(name, at + 1)) {
    const qsizetype next = at + name.size();
    if (next < lower.size() && (is_space(lower[next]) || lower[next] == '>')) {
      const qsizetype end = lower.indexOf('>', next);
      return end < 0 ? -1 : end + 1;
    }
  }
  return -1;
}

// Where the shell's block goes: after <head ...> and a character-set declaration right behind it (which
// must stay within the document's first bytes), else after the doctype, else at the start.
qsizetype insertion_point(const QByteArray& html) {
  const QByteArray lower = html.toLower();
  qsizetype at = after_tag(lower, "<head");
  if (at < 0) {
    const qsizetype doctype = lower.indexOf("<!doctype");
    const qsizetype end = doctype < 0 ? -1 : lower.indexOf('>', doctype);
    return end < 0 ? 0 : end + 1;
  }
  qsizetype next = at;
  while (next < lower.size() && is_space(lower[next])) ++next;
  if (lower.mid(next, 5) == "<meta") {
    const qsizetype end = lower.indexOf('>', next);
    const QByteArray tag = lower.mid(next, end - next);
    if (end > 0 && (tag.contains("charset") || tag.contains("content-type"))) return end + 1;
  }
  return at;
}

QByteArray attribute_text(const QString& s) {
  QString e = s;
  e.replace(u'&', QStringLiteral("&amp;"))
      .replace(u'"', QStringLiteral("&quot;"))
      .replace(u'<', QStringLiteral("&lt;"));
  return e.toUtf8();
}

}  // namespace

ServedDocument prepare_document(const QByteArray& html, const SecurityPolicy& policy,
                                const QStringList& script_sources, const QByteArray& shell_block,
                                const std::function<QString()>& nonce) {
  QByteArray out = html;
  QString script_nonce, style_nonce;
  if (out.contains(kScriptNoncePlaceholder)) {
    script_nonce = nonce();
    out.replace(kScriptNoncePlaceholder, script_nonce.toLatin1());
  }
  if (out.contains(kStyleNoncePlaceholder)) {
    style_nonce = nonce();
    out.replace(kStyleNoncePlaceholder, style_nonce.toLatin1());
  }
  ServedDocument doc;
  doc.policy = policy.completed(script_sources, script_nonce, style_nonce);
  const QByteArray meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + attribute_text(doc.policy) + "\">";
  out.insert(insertion_point(out), meta + shell_block);
  doc.html = std::move(out);
  return doc;
}

}  // namespace velmora::shell
