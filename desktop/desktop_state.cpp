#include "desktop_state.h"

namespace velmora::desktop {

DesktopState::~DesktopState() {
  // In the order the fields are declared: the scan is stopped before the restore.
  fields_.scan_job.reset();
  fields_.scan_source.reset();
  fields_.restore_job.reset();
}

}  // namespace velmora::desktop
