// The Windows handle behind platform::Device, shared by the device sources and their tests.
#pragma once

#include "platform/platform.h"
#include "platform/windows/win_api.h"

namespace velmora::platform {

struct Device::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool overlapped = false;
  // Event for positioned reads and control requests on an overlapped handle. Its low bit is set when
  // passed, so such a request never posts a packet to the handle's completion port.
  HANDLE event = nullptr;

  ~Impl() {
    if (event) CloseHandle(event);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  HANDLE wait_event() {
    if (!event) event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event ? reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1) : nullptr;
  }
};

}  // namespace velmora::platform
