// The job table on Windows is made for Administrators and SYSTEM alone, and one that someone else made
// first under its name is refused (run under Windows, or wine on the build machine).
#include "platform/windows/win_api.h"
// Needs the types of windows.h before them.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <string>

#include "platform/job_table.h"
#include "platform/windows/wide_text.h"

namespace velmora::platform {
namespace {

std::string own_name(const char* what) {
  return JobTable::name() + "-win-test-" + what + "-" + std::to_string(GetCurrentProcessId());
}

struct Owned {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~Owned() { LocalFree(sd); }
};

TEST(WindowsJobTable, TheTableIsOpenToAdministratorsAndSystemAlone) {
  const std::string name = own_name("made");
  auto t = JobTable::open_named(name);
  ASSERT_TRUE(t) << t.error().why;
  for (const std::string& object : {name, name + "Lock"}) {
    const std::wstring wide = windows::wide_z(object);
    HANDLE h = object == name ? OpenFileMappingW(READ_CONTROL, FALSE, wide.c_str())
                              : OpenMutexW(READ_CONTROL, FALSE, wide.c_str());
    ASSERT_NE(h, nullptr) << object << " " << GetLastError();
    Owned o;
    ASSERT_EQ(GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &o.owner, nullptr, &o.dacl, nullptr, &o.sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    CloseHandle(h);
    EXPECT_TRUE(IsWellKnownSid(o.owner, WinBuiltinAdministratorsSid)) << object;
    ASSERT_NE(o.dacl, nullptr) << object << ": no access list grants everyone everything";
    ASSERT_EQ(o.dacl->AceCount, 2) << object;
    bool admins = false, system = false;
    for (DWORD i = 0; i < o.dacl->AceCount; ++i) {
      void* ace = nullptr;
      ASSERT_TRUE(GetAce(o.dacl, i, &ace));
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
      PSID sid = &allowed->SidStart;
      admins = admins || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
      system = system || IsWellKnownSid(sid, WinLocalSystemSid);
    }
    EXPECT_TRUE(admins && system) << object;
  }
}

// Another user who made the lock or the section first, open to everyone and owned by themself: the table
// is refused, naming the object and its owner.
TEST(WindowsJobTable, AnObjectSomeoneElseMadeFirstIsRefused) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  char buffer[256];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
  CloseHandle(token);
  LPWSTR user = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &user));
  const std::wstring descriptor = L"O:" + std::wstring(user) + L"D:(A;;GA;;;WD)";
  LocalFree(user);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor.c_str(), SDDL_REVISION_1, &sd,
                                                                   nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  for (const bool lock : {true, false}) {
    const std::string name = own_name(lock ? "lock" : "section");
    const std::string squatted = lock ? name + "Lock" : name;
    const std::wstring wide = windows::wide_z(squatted);
    HANDLE h = lock ? CreateMutexW(&sa, FALSE, wide.c_str())
                    : CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0,
                                         static_cast<DWORD>(JobTable::kBytes), wide.c_str());
    ASSERT_NE(h, nullptr) << GetLastError();
    auto t = JobTable::open_named(name);
    CloseHandle(h);
    ASSERT_FALSE(t) << squatted << " was used";
    EXPECT_EQ(t.error().code, win::kAccessDenied);
    EXPECT_NE(t.error().why.find(squatted), std::string::npos) << t.error().why;
    EXPECT_NE(t.error().why.find("不是 Administrators 或 SYSTEM"), std::string::npos) << t.error().why;
  }
  LocalFree(sd);
}

// An object owned by Administrators whose access list lets someone else change it (everyone given all
// access, or signed-in users the right to write) is refused as well: whoever may change it could hold or
// rewrite the table at will.
TEST(WindowsJobTable, AnObjectOthersMayChangeIsRefused) {
  const struct {
    const wchar_t* descriptor;
    const char* named;  // what the refusal says
  } rows[] = {
      {L"O:BAD:(A;;GA;;;BA)(A;;GA;;;SY)(A;;GA;;;WD)", "允許 S-1-1-0 變更它"},
      {L"O:BAD:(A;;GA;;;BA)(A;;GA;;;SY)(A;;GW;;;AU)", "允許 S-1-5-11 變更它"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.named);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(
        ConvertStringSecurityDescriptorToSecurityDescriptorW(row.descriptor, SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    for (const bool lock : {true, false}) {
      const std::string name = own_name(lock ? "open-lock" : "open-section") + (&row == rows ? "" : "-2");
      const std::string opened = lock ? name + "Lock" : name;
      const std::wstring wide = windows::wide_z(opened);
      HANDLE h = lock ? CreateMutexW(&sa, FALSE, wide.c_str())
                      : CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0,
                                           static_cast<DWORD>(JobTable::kBytes), wide.c_str());
      ASSERT_NE(h, nullptr) << GetLastError();
      auto t = JobTable::open_named(name);
      CloseHandle(h);
      ASSERT_FALSE(t) << opened << " was used";
      EXPECT_EQ(t.error().code, win::kAccessDenied);
      EXPECT_NE(t.error().why.find(opened), std::string::npos) << t.error().why;
      EXPECT_NE(t.error().why.find(row.named), std::string::npos) << t.error().why;
    }
    LocalFree(sd);
  }
}

}  // namespace
}  // namespace velmora::platform
