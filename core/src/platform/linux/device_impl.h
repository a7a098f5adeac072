// What an open device handle holds on Linux: the described disk (copied, so a machine switched while the
// handle is open does not change it) or the described volume, and the image's file descriptor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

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
  // Reads each short range of `disk.faults` has cut on this handle, by fault position.
  std::vector<uint32_t> shorts_cut;
  std::atomic<bool> port_bound{false};
  ~Impl();
};

namespace fault {
// The first failing range (code or refusal) touched by [offset, offset + length), or nullptr.
const machine::Fault* failing(const machine::Disk& disk, uint64_t offset, uint64_t length);
// The longest delay of the slow ranges touched by [offset, offset + length).
uint32_t delay_ms(const machine::Disk& disk, uint64_t offset, uint64_t length);
// Where a synchronous read of [offset, offset + length) stops when it touches a short range that still cuts
// on this handle (the bytes before that range), or nullopt when it reads in full. Counts the cut.
std::optional<uint64_t> short_cut(Device::Impl& device, uint64_t offset, uint64_t length);
}  // namespace fault

}  // namespace velmora::platform

namespace velmora::platform {
// The Windows code that stands for an errno value.
uint32_t win_code_from_errno(int error);
}  // namespace velmora::platform
