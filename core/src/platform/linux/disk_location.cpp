// What a disk of the machine stands on: an image file lies on the file system that holds it, and that
// file system on whatever is beneath it, possibly another disk of the machine (a virtual disk whose image is
// a file on a scanned volume); a block device stands on its partitions' whole disk, loop backing file or
// members.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/files.h"
#include "platform/linux/files_internal.h"
#include "platform/linux/machine_model.h"

namespace velmora::platform {

SysResult<PathLocation> locate_disk(uint32_t disk_number) {
  auto m = machine::current();
  if (!m || disk_number >= m->disks.size()) return sys_fail(win::kFileNotFound);
  struct stat st;
  if (::stat(m->disks[disk_number].image.c_str(), &st) != 0)
    return sys_fail(linux_files::win_code_from_errno(errno));
  const linux_files::Beneath b = linux_files::beneath_device(S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev);
  PathLocation out;
  out.disks_known = b.known;
  out.disks = linux_files::machine_disks_beneath(*m, b);
  std::erase(out.disks, disk_number);
  return out;
}

}  // namespace velmora::platform
