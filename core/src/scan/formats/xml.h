// XML: the prolog, then the root element to its end tag.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kXml = {R::XmlRoot, "xml",    "XML 文件", "\x3C\x3F\x78\x6D\x6C"sv, 0, {},
                                        0,          64 * MiB, C::Document};
}  // namespace signature_rows

// "<?xml" begins the declaration, followed by white space, or a processing instruction such as
// "<?xml-stylesheet".
StartVerdict xml_start_check(const StartBytes& f, uint64_t);
WalkResult xml_run(Walk& w, const WalkView& v);
// The XML walk likewise: its prolog (declaration, processing instructions, comments, document type), then
// its root element to the end tag that closes it, with a line end after it. 0 when the root does not close
// in the bytes seen, or a byte no XML text holds (a NUL) comes first.
uint64_t xml_walk_size(std::span<const std::byte> file, uint64_t max_size);

inline constexpr FormatRow kXmlFormat{"xml", signature_rows::kXml, xml_start_check, nullptr, nullptr, xml_run,
                                      true};

}  // namespace velmora
