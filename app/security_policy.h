// The content security policy the page runs under, and how a served HTML document carries it: Qt
// WebEngine's scheme handler cannot set response headers, so the policy goes into the document as a meta
// element, completed per load with the script digests and fresh nonces.
#pragma once

#include <functional>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace velmora::shell {

// Placeholders in a page that the shell replaces with the load's nonces.
inline constexpr char kScriptNoncePlaceholder[] = "__VELMORA_SCRIPT_NONCE__";
inline constexpr char kStyleNoncePlaceholder[] = "__VELMORA_STYLE_NONCE__";

struct PolicyDirective {
  QString name;
  QStringList sources;
};

class SecurityPolicy {
 public:
  // The configured policy: default, script, style, font, image and connection sources, in this order.
  static SecurityPolicy configured();

  const std::vector<PolicyDirective>& directives() const { return directives_; }
  // The policy text for one document: the script sources (digests) and the nonces are added to their
  // directives; an empty nonce adds nothing.
  QString completed(const QStringList& script_sources, const QString& script_nonce,
                    const QString& style_nonce) const;

 private:
  std::vector<PolicyDirective> directives_;
};

// 128 bits from the system's secure random source, Base64.
QString fresh_nonce();

struct ServedDocument {
  QByteArray html;
  QString policy;  // the policy the document carries
};

// The document as served: the policy (as a meta element) and `shell_block` go right after the head's
// opening tag and its character-set declaration, before anything the page loads; every nonce placeholder
// is replaced by one fresh nonce per kind, which the policy then allows.
ServedDocument prepare_document(const QByteArray& html, const SecurityPolicy& policy,
                                const QStringList& script_sources, const QByteArray& shell_block,
                                const std::function<QString()>& nonce = fresh_nonce);

}  // namespace velmora::shell
