// The master-file-table record, if any, that holds a carved file on a disk (ntfs/raw_record.h), read around
// the file's first byte.
#pragma once

#include <cstdint>

#include "disk/device_read.h"
#include "ntfs/raw_record.h"

namespace velmora {

// Reads the bytes around [start, start + size) and finds the record that holds the file. A record of which
// some sector cannot be read gives its file back as it lies, saying that its array cannot be read.
RawRecordHost carved_record_host(DiskSource& disk, uint64_t start, uint64_t size);

}  // namespace velmora
