// XML: the prolog, then the root element to its end tag.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kXml = {R::XmlRoot, "xml",    "XML 文件", "\x3C\x3F\x78\x6D\x6C"sv, 0, {},
                                        0,          64 * MiB, C::Document};
}  // namespace signature_rows

inline constexpr FormatRow kXmlFormat{"xml", signature_rows::kXml};

}  // namespace velmora
