// Whether the program runs inside the Windows recovery environment started from the rescue stick.
#pragma once

namespace velmora {

// VELMORA_RESCUE_DESKTOP decides when it is set: exactly the value "1" means yes, any other value (the
// empty one included) means no. Without it, a system root on drive X: whose System32 folder holds
// wpeutil.exe means yes. Asked afresh on every call.
bool is_rescue_environment();

}  // namespace velmora
