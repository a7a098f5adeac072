// The Windows declarations the layer uses beyond what the toolchain's <windows.h> declares everywhere:
// device-control codes, thread-information classes, and entry points looked up at run time because
// older systems (and the recovery environment) may lack them. Only the windows/ sources include this.
#pragma once

#include <windows.h>
// Needs the types of windows.h before it.
#include <winternl.h>

#include <cstdint>

namespace velmora::platform::windows {

// CTL_CODE(device type, function, method, access).
constexpr DWORD control_code(DWORD device_type, DWORD function, DWORD method, DWORD access) {
  return (device_type << 16) | (access << 14) | (function << 2) | method;
}
constexpr DWORD kFileDeviceDisk = 0x07;
constexpr DWORD kFileDeviceMassStorage = 0x2D;
constexpr DWORD kVolumeBase = 0x56;  // 'V'
constexpr DWORD kMethodBuffered = 0;
constexpr DWORD kFileAnyAccess = 0;
constexpr DWORD kFileReadAccess = 1;
constexpr DWORD kFileWriteAccess = 2;

constexpr DWORD kIoctlStorageQueryProperty =
    control_code(kFileDeviceMassStorage, 0x0500, kMethodBuffered, kFileAnyAccess);
constexpr DWORD kIoctlDiskGetDriveGeometryEx =
    control_code(kFileDeviceDisk, 0x0028, kMethodBuffered, kFileAnyAccess);
constexpr DWORD kIoctlVolumeGetVolumeDiskExtents =
    control_code(kVolumeBase, 0, kMethodBuffered, kFileAnyAccess);
constexpr DWORD kSmartGetVersion = control_code(kFileDeviceDisk, 0x0020, kMethodBuffered, kFileReadAccess);
constexpr DWORD kSmartRcvDriveData =
    control_code(kFileDeviceDisk, 0x0022, kMethodBuffered, kFileReadAccess | kFileWriteAccess);

static_assert(kIoctlStorageQueryProperty == 0x002D1400);
static_assert(kIoctlDiskGetDriveGeometryEx == 0x000700A0);
static_assert(kIoctlVolumeGetVolumeDiskExtents == 0x00560000);
static_assert(kSmartGetVersion == 0x00074080);
static_assert(kSmartRcvDriveData == 0x0007C088);

// THREAD_INFORMATION_CLASS values of SetThreadInformation / GetThreadInformation.
constexpr int kThreadAbsoluteCpuPriority = 1;
constexpr int kThreadPowerThrottling = 3;

// THREAD_POWER_THROTTLING_STATE: 12 bytes.
struct ThreadPowerThrottlingState {
  ULONG version;
  ULONG control_mask;
  ULONG state_mask;
};
static_assert(sizeof(ThreadPowerThrottlingState) == 12);
constexpr ULONG kThreadPowerThrottlingCurrentVersion = 1;
constexpr ULONG kThreadPowerThrottlingExecutionSpeed = 1;

// TOKEN_ELEVATION and its information class.
struct TokenElevationValue {
  DWORD token_is_elevated;
};
constexpr int kTokenElevationClass = 20;

// RTL_OSVERSIONINFOW, filled by ntdll's RtlGetVersion (which, unlike GetVersionExW, is not shimmed to
// the version the executable's manifest names).
struct OsVersionInfoW {
  ULONG size;
  ULONG major;
  ULONG minor;
  ULONG build;
  ULONG platform;
  WCHAR service_pack[128];
};

// Creation flag of _beginthreadex/CreateThread: the stack size is a reservation, not a commit.
constexpr unsigned kStackSizeParamIsAReservation = 0x00010000;

using SetThreadInformationFn = BOOL(WINAPI*)(HANDLE, int, LPVOID, DWORD);
using GetThreadInformationFn = BOOL(WINAPI*)(HANDLE, int, LPVOID, DWORD);
using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using RtlGetVersionFn = LONG(WINAPI*)(OsVersionInfoW*);
// ntdll's file creation, which opens a name relative to a folder handle (OBJECT_ATTRIBUTES.RootDirectory)
// instead of looking a path up again, and its status-to-error mapping.
using NtCreateFileFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                        PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(NTSTATUS);
constexpr NTSTATUS kStatusObjectNameInvalid = static_cast<NTSTATUS>(0xC0000033);
constexpr NTSTATUS kStatusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS kStatusObjectNameCollision = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS kStatusObjectPathNotFound = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS kStatusSharingViolation = static_cast<NTSTATUS>(0xC0000043);
constexpr NTSTATUS kStatusFileIsADirectory = static_cast<NTSTATUS>(0xC00000BA);
constexpr NTSTATUS kStatusNotADirectory = static_cast<NTSTATUS>(0xC0000103);

// COINIT flags (objbase.h is left out of the lean <windows.h>).
constexpr DWORD kCoInitApartmentThreaded = 0x2;
constexpr DWORD kCoInitDisableOle1Dde = 0x4;

using CoInitializeExFn = HRESULT(WINAPI*)(LPVOID, DWORD);
using CoUninitializeFn = void(WINAPI*)();

// An entry point of a system library, or nullptr when this Windows lacks it.
template <class Fn>
Fn system_entry(const wchar_t* module, const char* name) {
  HMODULE m = GetModuleHandleW(module);
  if (!m) m = LoadLibraryExW(module, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!m) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

// GetLastError, never 0: a call that failed without saying why is reported as a generic failure.
inline uint32_t last_error_or(uint32_t fallback) {
  DWORD e = GetLastError();
  return e != 0 ? static_cast<uint32_t>(e) : fallback;
}

}  // namespace velmora::platform::windows
