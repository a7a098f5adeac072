// What an open device handle holds on Linux: the described disk (copied, so a machine switched while the
// handle is open does not change it) or the described volume, and the image's file descriptor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/linux/machine_model.h"
#include "platform/platform.h"

namespace velmora::platform {

struct Device::Impl {
  bool is_volume = false;
  uint32_t disk_number = 0;
  machine::Disk disk;      // for a physical disk
  machine::Volume volume;  // for a volume
  DiskAccess access = DiskAccess::Query;
  int fd = -1;  // -1 for query-only handles
  uint64_t size = 0;
  std::atomic<bool> port_bound{false};
  ~Impl();
};

namespace fault {
// The first failing range (code or refusal) touched by [offset, offset + length), or nullptr.
const machine::Fault* failing(const machine::Disk& disk, uint64_t offset, uint64_t length);
// The longest delay of the slow ranges touched by [offset, offset + length).
uint32_t delay_ms(const machine::Disk& disk, uint64_t offset, uint64_t length);
// How many bytes a read of [offset, offset + length) transfers when it reaches a short-read range: those of
// the whole sectors before the range; `length` when it reaches none.
uint64_t short_length(const machine::Disk& disk, uint64_t offset, uint64_t length);
}  // namespace fault

}  // namespace velmora::platform

namespace velmora::platform {
// The Windows code that stands for an errno value.
uint32_t win_code_from_errno(int error);
}  // namespace velmora::platform
