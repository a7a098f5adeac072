/*
 * Checks the text of the content security policy and how prepare_document writes it into a page.
 * The nonce source is passed in as a function, so most tests use predictable nonces and compare
 * whole documents byte for byte; the real generator is tested by itself at the end.
 */
#include "security_policy.h"

#include <gtest/gtest.h>

#include "qt_print.h"

namespace velmora::shell {
namespace {

TEST(SecurityPolicy, SixDirectivesInOrder) {
  EXPECT_EQ(SecurityPolicy::configured().completed({}, {}, {}),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
            "img-src 'self' data: blob:; connect-src 'self'");
}

TEST(SecurityPolicy, DocumentCarriesThePolicyAfterItsCharsetWithFreshNoncesPerKind) {
  const QByteArray page =
      "<!DOCTYPE html>\n<html><HEAD>\n  <meta charset=\"utf-8\">\n<title>t</title>"
      "<style nonce=\"__VELMORA_STYLE_NONCE__\">a{}</style><style nonce=\"__VELMORA_STYLE_NONCE__\"></style>"
      "<script nonce=\"__VELMORA_SCRIPT_NONCE__\" src=\"x.js\"></script></head><body></body></html>";
  int n = 0;
  // The counter shows how often a nonce is drawn: N1 goes to scripts and N2 to styles, and both
  // style tags share N2. A draw per tag would give N3.
  const auto doc = prepare_document(page, SecurityPolicy::configured(), {"'sha256-abc='"},
                                    "<script>api</script>", [&] { return QStringLiteral("N%1").arg(++n); });
  EXPECT_EQ(
      doc.policy,
      "default-src 'self'; script-src 'self' 'sha256-abc=' 'nonce-N1'; style-src 'self' 'unsafe-inline' "
      "'nonce-N2'; font-src 'self'; img-src 'self' data: blob:; connect-src 'self'");
  // The meta element must carry the same policy text that is returned in doc.policy, or the two
  // would disagree about the nonces.
  const QByteArray meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + doc.policy.toUtf8() + "\">";
  EXPECT_EQ(doc.html, "<!DOCTYPE html>\n<html><HEAD>\n  <meta charset=\"utf-8\">" + meta +
                          "<script>api</script>\n<title>t</title>"
                          "<style nonce=\"N2\">a{}</style><style nonce=\"N2\"></style>"
                          "<script nonce=\"N1\" src=\"x.js\"></script></head><body></body></html>");
}

TEST(SecurityPolicy, WhereTheBlockGoesWithoutACharsetOrAHead) {
  // These pages hold no nonce placeholders, so the expected policy is the one completed with empty
  // arguments.
  const auto nonce = [] { return QStringLiteral("N"); };
  const SecurityPolicy p = SecurityPolicy::configured();
  const QByteArray meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + p.completed({}, {}, {}).toUtf8() + "\">";
  const std::pair<QByteArray, QByteArray> cases[] = {
      {"<html><head lang=x><title>", "<html><head lang=x>" + meta + "B<title>"},
      // A <header> is no head: the block goes after the doctype.
      {"<!DOCTYPE html><header>h</header>", "<!DOCTYPE html>" + meta + "B<header>h</header>"},
      {"<p>bare", meta + "B<p>bare"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(prepare_document(in, p, {}, "B", nonce).html, out) << in.constData();
}

TEST(SecurityPolicy, NoncesAreRandomBase64Of128Bits) {
  const QString a = fresh_nonce(), b = fresh_nonce();
  // 16 bytes make six base64 groups of four characters, padding included, hence 24.
  EXPECT_EQ(a.size(), 24);
  EXPECT_EQ(QByteArray::fromBase64(a.toLatin1()).size(), 16);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace velmora::shell
