// The Windows layer against the real system calls (run under Windows, or wine on the build machine).
#include "platform/windows/device_impl.h"  // <windows.h> first

#include <winioctl.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/files_test_util.h"
#include "platform/machine.h"
#include "platform/platform.h"
#include "platform/windows/wide_text.h"

namespace velmora::platform {
namespace {

using windows::utf16_to_utf8;
using windows::utf8_to_utf16;

std::string temp_folder() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  std::string base = utf16_to_utf8(std::u16string(buffer, buffer + n));
  const std::string folder = base + "velmora-win-test-" + std::to_string(GetCurrentProcessId()) + "\\";
  EXPECT_TRUE(create_directories(folder));
  return folder;
}

// A file whose bytes at offset i are (i / 4096 * 7 + i) mod 251, so every read shows where it came from.
std::string pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i / 4096 * 7 + i) % 251);
  return out;
}

Device open_file_device(const std::string& path, bool overlapped) {
  const std::wstring w = windows::wide_z(std::string_view(path));
  const DWORD flags = overlapped ? (FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING) : FILE_ATTRIBUTE_NORMAL;
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         flags, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  auto impl = std::make_unique<Device::Impl>();
  impl->handle = h;
  impl->overlapped = overlapped;
  return Device(std::move(impl));
}

TEST(WideText, RoundTripsAndReplacesBrokenInput) {
  const std::string chinese = "照片\\2023 旅行\\海邊.jpg";
  EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(chinese)), chinese);
  // A code point above U+FFFF becomes a surrogate pair and comes back whole.
  const std::u16string pair = utf8_to_utf16("\xF0\x9F\x93\xB7");
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_EQ(pair[0], 0xD83D);
  EXPECT_EQ(pair[1], 0xDCF7);
  EXPECT_EQ(utf16_to_utf8(pair), "\xF0\x9F\x93\xB7");

  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"a\xFF"
       "b",
       u"a\uFFFD"
       "b"},                                    // a byte that starts nothing
      {"\xE6\x88", u"\uFFFD\uFFFD"},            // cut short at the end: each byte that begins nothing
      {"\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong form of '/'
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"\xE6"
       "A",
       u"\uFFFD"
       "A"},  // the byte after a broken lead is kept
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_to_utf16(c.in), c.out) << c.in;
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(PageMemory, ZeroIsRefusedOtherSizesArePageAligned) {
  auto none = alloc_pages(0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), win::kInvalidParameter);
  auto block = alloc_pages(5000);
  ASSERT_TRUE(block);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(*block) % 4096, 0u);
  std::memset(*block, 0xAB, 8192);  // committed to the page end
  free_pages(*block, 5000);
}

TEST(DeviceReads, PositionedReadsAndTheEndOfTheFile) {
  const std::string folder = temp_folder();
  const std::string path = folder + "disk.img";
  const std::string bytes = pattern(64 * 1024);
  ASSERT_TRUE(write_whole_file(path, bytes));
  for (bool overlapped : {false, true}) {
    Device d = open_file_device(path, overlapped);
    auto mem = alloc_pages(4096);
    ASSERT_TRUE(mem);
    ReadOutcome r = read_at(d, 8192, *mem, 4096);
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.bytes, 4096u);
    EXPECT_EQ(std::memcmp(*mem, bytes.data() + 8192, 4096), 0);
    // The offset travels in the record: a second read elsewhere is not moved by the first.
    r = read_at(d, 0, *mem, 4096);
    EXPECT_EQ(std::memcmp(*mem, bytes.data(), 4096), 0);
    r = read_at(d, 1 << 20, *mem, 4096);
    EXPECT_EQ(r.code, win::kHandleEof) << overlapped;
    free_pages(*mem, 4096);
  }
  ASSERT_TRUE(remove_tree(folder));
}

TEST(CompletionPortReads, CompletionsNameTheirTagsAndCancelDrains) {
  const std::string folder = temp_folder();
  const std::string path = folder + "disk.img";
  constexpr size_t kChunk = 64 * 1024;
  const std::string bytes = pattern(8 * kChunk);
  ASSERT_TRUE(write_whole_file(path, bytes));
  {
    Device d = open_file_device(path, true);
    auto port = create_completion_port(d);
    ASSERT_TRUE(port);
    EXPECT_EQ(port->wait(10).kind, CompletionPort::Kind::TimedOut);

    std::vector<void*> buffers;
    for (int i = 0; i < 8; ++i) {
      auto mem = alloc_pages(kChunk);
      ASSERT_TRUE(mem);
      buffers.push_back(*mem);
      ASSERT_EQ(port->start_read(100 + i, uint64_t(i) * kChunk, *mem, kChunk), 0u);
    }
    std::set<uint64_t> seen;
    for (int i = 0; i < 8; ++i) {
      auto c = port->wait(5000);
      ASSERT_EQ(c.kind, CompletionPort::Kind::Done);
      ASSERT_TRUE(c.has_tag);
      ASSERT_GE(c.tag, 100u);
      ASSERT_LT(c.tag, 108u);
      EXPECT_EQ(c.bytes, kChunk);
      const size_t slot = c.tag - 100;
      EXPECT_EQ(std::memcmp(buffers[slot], bytes.data() + slot * kChunk, kChunk), 0) << slot;
      seen.insert(c.tag);
    }
    EXPECT_EQ(seen.size(), 8u);

    // A read past the end fails: refused at once or as a failed completion naming its tag.
    const uint32_t refused = port->start_read(7, 64 * kChunk, buffers[0], kChunk);
    if (refused == 0) {
      auto c = port->wait(5000);
      EXPECT_EQ(c.kind, CompletionPort::Kind::Failed);
      EXPECT_TRUE(c.has_tag);
      EXPECT_EQ(c.tag, 7u);
      EXPECT_EQ(c.code, win::kHandleEof);
    } else {
      EXPECT_EQ(refused, win::kHandleEof);
    }

    // Reads left in flight are cancelled or finished before the port goes; nothing is left to wait for.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(port->start_read(i, uint64_t(i) * kChunk, buffers[i], kChunk), 0u);
    port->cancel_all();
    EXPECT_EQ(port->wait(10).kind, CompletionPort::Kind::TimedOut);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(port->start_read(i, uint64_t(i) * kChunk, buffers[i], kChunk), 0u);
    *port = CompletionPort();  // the destructor drains too
    for (void* b : buffers) free_pages(b, kChunk);
  }
  ASSERT_TRUE(remove_tree(folder));
}

TEST(Volumes, TheSystemDriveIsListedAndDescribed) {
  auto roots = logical_drive_strings(512);
  ASSERT_TRUE(roots);
  EXPECT_NE(roots->find(u"C:\\"), std::u16string::npos);
  auto info = volume_information(u"C:\\");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name_buffer.size(), 261u);
  EXPECT_EQ(info->filesystem_buffer.size(), 64u);
  EXPECT_NE(info->filesystem_buffer[0], u'\0');
  EXPECT_EQ(drive_type(u"C:\\"), 3u);
  auto space = disk_free_space(u"C:\\");
  ASSERT_TRUE(space);
  EXPECT_GT(space->total_bytes, 0u);
  EXPECT_LE(space->free_bytes, space->total_bytes);
  auto small = logical_drive_strings(2);  // too small for "C:\": nothing is written, nothing fails
  ASSERT_TRUE(small);
  EXPECT_TRUE(small->empty());
  auto query = open_volume_for_query("C:");
  // Opening a volume for queries needs no rights; whether the extents request is answered depends on
  // the system, so only the open is checked.
  EXPECT_TRUE(query) << (query ? 0u : query.error());
}

TEST(ProcessAndSystem, AnswersComeFromTheSystem) {
  EXPECT_TRUE(token_elevation());
  auto path = module_path();
  ASSERT_TRUE(path);
  EXPECT_NE(path->find("velmora_platform_tests"), std::string::npos) << *path;
  EXPECT_EQ(process_id(), GetCurrentProcessId());
  ASSERT_TRUE(os_version());
  EXPECT_GE(os_version()->major, 6u);
  EXPECT_NE(ansi_code_page(), 0u);
  const MemoryStatus memory = memory_status();
  EXPECT_GT(memory.total_bytes, 0u);
  EXPECT_GT(memory.available_bytes, 0u);
  EXPECT_LE(memory.available_bytes, memory.total_bytes);
  EXPECT_FALSE(system_directory().empty());
  EXPECT_EQ(system_drive().size(), 2u);
  EXPECT_EQ(windows_folder(), windows_directory());
  EXPECT_EQ(host_path_for("E:\\Recovered\\a.jpg").value_or(""), "E:\\Recovered\\a.jpg");
  EXPECT_FALSE(error_text(win::kAccessDenied).empty());
}

TEST(Threads, NamedThreadRunsItsBodyWithItsOwnPriority) {
  int seen_priority = 99;
  bool ran = false;
  std::u16string name;
  using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  auto describe = windows::system_entry<GetThreadDescriptionFn>(L"kernel32.dll", "GetThreadDescription");
  auto t = spawn_thread("velmora-scan", 4u << 20, [&] {
    // A 3 MiB frame fits only in the stack asked for (the program's default reservation is 2 MiB).
    volatile char big[3 << 20];
    big[0] = 1;
    big[sizeof big - 1] = 2;
    ran = big[0] + big[sizeof big - 1] == 3;
    set_thread_priority(-2);
    seen_priority = current_thread_priority();
    PWSTR text = nullptr;
    if (describe && SUCCEEDED(describe(GetCurrentThread(), &text)) && text) {
      name.assign(text, text + wcslen(text));
      LocalFree(text);
    }
  });
  ASSERT_TRUE(t);
  t->join();
  EXPECT_FALSE(t->joinable());
  EXPECT_TRUE(ran);
  EXPECT_EQ(seen_priority, -2);
  EXPECT_EQ(current_thread_priority(), 0);
  if (describe) EXPECT_EQ(name, u"velmora-scan");
}

TEST(Files, FoldersFilesAndProcesses) {
  const std::string folder = temp_folder();
  const std::string deep = folder + "還原\\照片\\2023";
  ASSERT_TRUE(create_directories(deep));
  ASSERT_TRUE(create_directories(deep + "\\"));  // existing folders are fine
  const std::string file = deep + "\\海邊.txt";
  ASSERT_TRUE(write_whole_file(file, "內容"));
  auto again = open_file(file, FileAccess::Write, FileCreate::CreateNew);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), win::kFileExists);
  auto blocked = create_directories(file + "\\x");
  EXPECT_FALSE(blocked);
  EXPECT_EQ(read_whole_file(file).value(), "內容");
  EXPECT_FALSE(copy_file(file, file, true));
  ASSERT_TRUE(copy_file(file, deep + "\\copy.txt"));
  {
    auto f = open_file(deep + "\\sized.bin", FileAccess::ReadWrite, FileCreate::CreateAlways);
    ASSERT_TRUE(f);
    ASSERT_TRUE(set_file_size(*f, 10000));
    EXPECT_EQ(file_size(*f).value(), 10000u);
    ASSERT_TRUE(seek_file(*f, 0));
    char buf[16];
    EXPECT_EQ(read_file(*f, buf, sizeof buf).value(), 16u);
    EXPECT_TRUE(f->close());
  }
  ASSERT_TRUE(set_file_attributes(deep + "\\copy.txt", attr::kReadOnly));
  EXPECT_TRUE(file_attributes(deep + "\\copy.txt").value() & attr::kReadOnly);
  ASSERT_TRUE(remove_tree(folder + "還原"));  // read-only files inside go too
  EXPECT_FALSE(path_exists(folder + "還原"));
  auto missing = remove_tree(folder + "還原");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error() == win::kFileNotFound || missing.error() == win::kPathNotFound);

  const std::string cmd = system_directory() + "\\cmd.exe";
  const std::vector<std::string> args = {"/c", "echo out& echo err 1>&2& exit 3"};
  auto run = run_process(cmd, args);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_NE(run->stdout_bytes.find("out"), std::string::npos);
  EXPECT_NE(run->stderr_bytes.find("err"), std::string::npos);
  auto absent = run_process(folder + "none.exe", {});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), win::kFileNotFound);
  ASSERT_TRUE(remove_tree(folder));
}

// A program named by file name alone is found in the system's folders and runs on without being waited for.
TEST(Files, AStartedProgramIsNotWaitedFor) {
  const std::string folder = temp_folder();
  ASSERT_TRUE(create_directories(folder));
  const std::string marker = folder + "started.txt";
  // cmd.exe splits its own command line: the marker's path is given without quotes.
  const std::vector<std::string> args = {"/c", "echo started>" + marker};
  ASSERT_TRUE(start_process("cmd.exe", args));
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = path_exists(marker);
    if (!seen) sleep_ms(10);
  }
  EXPECT_TRUE(seen);
  auto absent = start_process("velmora-none-such.exe", {});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), win::kFileNotFound);
  sleep_ms(100);
  (void)remove_tree(folder);
}

TEST(WriteRootWindows, FoldersAndFilesBeneathTheRootAndReplacingAPlainFile) {
  const std::string folder = temp_folder() + "root";
  ASSERT_TRUE(create_directories(folder));
  auto root = WriteRoot::open(folder);
  ASSERT_TRUE(root) << root.error();
  ASSERT_TRUE(root->create_folders("a\\b"));
  ASSERT_TRUE(root->create_folders("a\\b"));
  EXPECT_EQ(root->entry_kind("a\\b"), EntryKind::Folder);
  EXPECT_EQ(root->entry_kind("a\\nothing"), EntryKind::Missing);
  auto f = root->create_file("a\\b\\x.txt", true);
  ASSERT_TRUE(f) << f.error();
  ASSERT_TRUE(write_file(*f, std::string_view("first")));
  ASSERT_TRUE(f->close());
  EXPECT_EQ(root->entry_kind("a\\b\\x.txt"), EntryKind::File);
  EXPECT_EQ(root->create_file("a\\b\\x.txt", true).error(), win::kFileExists);
  auto again = root->create_file("a\\b\\x.txt", false);
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(write_file(*again, std::string_view("second")));
  ASSERT_TRUE(again->close());
  auto back = read_whole_file(folder + "\\a\\b\\x.txt");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "second");
  EXPECT_EQ(root->create_file("a\\b", false).error(), win::kAccessDenied);
  // A folder held as its own root; a file made there is read back and removed through its handle.
  auto b = root->folder("a\\b");
  ASSERT_TRUE(b) << b.error();
  auto made = b->create_file("y.txt", true);
  ASSERT_TRUE(made) << made.error();
  expect_read_back(*made, "made");
  ASSERT_TRUE(b->remove_file("y.txt", *made));
  ASSERT_TRUE(made->close());
  EXPECT_FALSE(path_exists(folder + "\\a\\b\\y.txt"));
  *b = WriteRoot();
  EXPECT_EQ(root->create_file("..\\x", true).error(), win::kInvalidName);
  // The root is held without delete sharing: nobody can swap it while files are written beneath it.
  EXPECT_FALSE(remove_tree(folder));
  *root = WriteRoot();
  EXPECT_TRUE(remove_tree(folder));
}

// The creation, access and modification times of the file or folder at `path`, in seconds since 1970.
std::vector<int64_t> times_of(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!GetFileAttributesExW(windows::wide_z(std::string_view(path)).c_str(), GetFileExInfoStandard, &d))
    return {};
  std::vector<int64_t> out;
  for (const FILETIME& t : {d.ftCreationTime, d.ftLastAccessTime, d.ftLastWriteTime})
    out.push_back(static_cast<int64_t>((uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime) / 10'000'000) -
                  11'644'473'600);
  return out;
}

// Wine keeps no creation time on the host's file system: it reports the modification time instead.
bool keeps_creation_times() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
}

TEST(WriteRootWindows, FilesAndFoldersTakeTheTimesTheyAreGiven) {
  const std::string folder = temp_folder() + "times";
  ASSERT_TRUE(create_directories(folder));
  auto root = WriteRoot::open(folder);
  ASSERT_TRUE(root) << root.error();
  ASSERT_TRUE(root->create_folders("a\\b"));
  auto f = root->create_file("a\\b\\x.jpg", true);
  ASSERT_TRUE(f) << f.error();
  ASSERT_TRUE(write_file(*f, std::string_view("photo")));
  const FileTimes t{1'672'531'200, 1'717'027'200, 1'729'987'200};  // 2023-01-01, 2024-05-30, 2024-10-27
  ASSERT_TRUE(set_file_times(*f, t));
  ASSERT_TRUE(f->close());
  std::vector<int64_t> x = times_of(folder + "\\a\\b\\x.jpg");
  ASSERT_EQ(x.size(), 3u);
  if (!keeps_creation_times()) x[0] = *t.created;
  EXPECT_EQ(x, (std::vector<int64_t>{*t.created, *t.accessed, *t.modified}));
  // A time left out keeps its own; one before 1601 cannot be given.
  ASSERT_TRUE(root->set_folder_times("a\\b", FileTimes{std::nullopt, 1'700'000'000, 1'710'000'000}));
  const std::vector<int64_t> b = times_of(folder + "\\a\\b");
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[1], 1'710'000'000);
  EXPECT_EQ(b[2], 1'700'000'000);
  if (keeps_creation_times()) EXPECT_NE(b[0], 1'700'000'000);
  EXPECT_EQ(root->set_folder_times("a", FileTimes{-12'000'000'000, std::nullopt, std::nullopt}).error(),
            win::kInvalidParameter);
  EXPECT_FALSE(root->set_folder_times("a\\missing", t));
  *root = WriteRoot();
  EXPECT_TRUE(remove_tree(folder));
}

std::wstring wide(const std::string& path) { return windows::wide_z(std::string_view(path)); }

std::string content(const std::string& path) {
  auto got = read_whole_file(path);
  return got ? *got : "(unreadable)";
}

bool exists(const std::string& path) {
  return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(WriteRootWindows, WhatIsMadeLandsInTheHeldFolderAfterItsPathIsTakenOver) {
  const std::string base = temp_folder() + "taken";
  ASSERT_TRUE(create_directories(base + "\\p\\root\\a"));
  auto root = WriteRoot::open(base + "\\p\\root");
  ASSERT_TRUE(root) << root.error();
  ASSERT_TRUE(root->create_folders("a"));
  auto a = root->folder("a");
  ASSERT_TRUE(a) << a.error();
  // The folder above the root is moved away and another put at its old path: a write by path would land
  // in the new one.
  if (!MoveFileExW(wide(base + "\\p").c_str(), wide(base + "\\moved").c_str(), 0)) {
    const DWORD e = GetLastError();
    EXPECT_TRUE(e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION) << e;
    (void)remove_tree(base);
    GTEST_SKIP() << "this system refuses to move a folder above a held one (" << e << ")";
  }
  ASSERT_TRUE(create_directories(base + "\\p\\root\\a"));
  const std::string made_in = base + "\\moved\\root\\";
  const std::string impostor = base + "\\p\\root\\";
  struct Case {
    const char* relative;
    bool exclusive;
  } cases[] = {{"x.txt", false}, {"y.txt", true}, {"a\\y.txt", true}, {"a\\b\\z.txt", false}};
  auto made_b = root->create_folders("a\\b");
  ASSERT_TRUE(made_b) << made_b.error();
  for (const Case& c : cases) {
    auto f = root->create_file(c.relative, c.exclusive);
    ASSERT_TRUE(f) << c.relative << ": " << f.error();
    ASSERT_TRUE(write_file(*f, std::string_view(c.relative)));
    ASSERT_TRUE(f->close());
    EXPECT_EQ(content(made_in + c.relative), c.relative);
    EXPECT_FALSE(exists(impostor + c.relative)) << c.relative;
  }
  auto w = a->create_file("w.txt", true);
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(w->close());
  EXPECT_TRUE(exists(made_in + "a\\w.txt"));
  EXPECT_FALSE(exists(impostor + "a\\w.txt"));
  EXPECT_FALSE(exists(impostor + "a\\b"));
  *a = WriteRoot();
  *root = WriteRoot();
  EXPECT_TRUE(remove_tree(base));
}

TEST(WriteRootWindows, TakenNamesAndNamesThatReachElsewhereAreRefused) {
  const std::string folder = temp_folder() + "names";
  ASSERT_TRUE(create_directories(folder + "\\sub"));
  ASSERT_TRUE(write_whole_file(folder + "\\taken.txt", "old"));
  auto root = WriteRoot::open(folder);
  ASSERT_TRUE(root) << root.error();
  // Create-new takes no name that is there in any case, file or folder.
  for (const char* name : {"taken.txt", "TAKEN.TXT", "sub", "Sub"}) {
    auto f = root->create_file(name, true);
    ASSERT_FALSE(f) << name;
    EXPECT_EQ(f.error(), win::kFileExists) << name;
  }
  EXPECT_EQ(content(folder + "\\taken.txt"), "old");
  // Names that climb, start at a root, skip a level, name a stream or a pattern, or would lose a trailing
  // dot or blank never reach the system as paths.
  for (const char* name : {"..\\x.txt", "sub\\..\\..\\x.txt", "\\x.txt", "sub\\\\x.txt", ".\\x.txt", "",
                           "x.txt:hidden", ":hidden", "x.", "x ", "x*.txt", "sub\\x?"}) {
    auto f = root->create_file(name, true);
    ASSERT_FALSE(f) << name;
    EXPECT_EQ(f.error(), win::kInvalidName) << name;
    auto d = root->create_folders(std::string(name) + "\\d");
    ASSERT_FALSE(d) << name;
    EXPECT_EQ(d.error(), win::kInvalidName) << name;
  }
  EXPECT_FALSE(exists(folder + "\\..\\x.txt"));
  EXPECT_FALSE(exists(folder + "\\x"));
  // A file in the way of a folder.
  EXPECT_EQ(root->create_folders("taken.txt\\d").error(), win::kAlreadyExists);
  EXPECT_EQ(root->create_file("taken.txt\\d.txt", true).error(), win::kAlreadyExists);
  *root = WriteRoot();
  EXPECT_TRUE(remove_tree(folder));
}

// A junction (a mount-point reparse point), which any user may make in a folder of their own.
bool make_junction(const std::string& at, const std::string& target) {
  if (!CreateDirectoryW(wide(at).c_str(), nullptr)) return false;
  HANDLE h = CreateFileW(wide(at).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + wide(target);
  const auto bytes = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
  // REPARSE_DATA_BUFFER: tag, data length, reserved, then the mount point's substitute and print names.
  std::vector<std::byte> block(16 + bytes + 2 * sizeof(wchar_t));
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  const USHORT header[6] = {static_cast<USHORT>(block.size() - 8), 0, 0, bytes,
                            static_cast<USHORT>(bytes + 2),        0};
  std::memcpy(block.data(), &tag, 4);
  std::memcpy(block.data() + 4, header, sizeof header);
  std::memcpy(block.data() + 16, substitute.data(), bytes);
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, block.data(), static_cast<DWORD>(block.size()),
                                  nullptr, 0, &returned, nullptr);
  CloseHandle(h);
  return ok && (GetFileAttributesW(wide(at).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool make_file_link(const std::string& at, const std::string& target) {
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE (developer mode)
  if (!CreateSymbolicLinkW(wide(at).c_str(), wide(target).c_str(), kUnprivileged) &&
      !CreateSymbolicLinkW(wide(at).c_str(), wide(target).c_str(), 0))
    return false;
  const DWORD a = GetFileAttributesW(wide(at).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST(WriteRootWindows, AReparsePointAtTheNameIsNeverFollowed) {
  const std::string base = temp_folder() + "links";
  const std::string outside = base + "\\outside";
  ASSERT_TRUE(create_directories(outside));
  ASSERT_TRUE(create_directories(base + "\\root"));
  ASSERT_TRUE(write_whole_file(outside + "\\source.bin", "source"));
  const bool junction = make_junction(base + "\\root\\j", outside);
  const bool file_link = make_file_link(base + "\\root\\l.bin", outside + "\\source.bin");
  const bool dangling = make_file_link(base + "\\root\\d.bin", outside + "\\none.bin");
  if (!junction && !file_link) {
    (void)remove_tree(base);
    GTEST_SKIP() << "this system makes no reparse points";
  }
  auto root = WriteRoot::open(base + "\\root");
  ASSERT_TRUE(root) << root.error();
  if (junction) {
    EXPECT_EQ(root->entry_kind("j"), EntryKind::Link);
    EXPECT_EQ(root->create_folders("j\\x").error(), win::kStoppedOnSymlink);
    EXPECT_EQ(root->create_file("j\\x.bin", true).error(), win::kStoppedOnSymlink);
    EXPECT_EQ(root->create_file("j", false).error(), win::kStoppedOnSymlink);
    EXPECT_FALSE(root->folder("j"));
    EXPECT_FALSE(exists(outside + "\\x"));
    EXPECT_FALSE(exists(outside + "\\x.bin"));
  }
  if (file_link) {
    EXPECT_EQ(root->entry_kind("l.bin"), EntryKind::Link);
    EXPECT_EQ(root->create_file("l.bin", true).error(), win::kFileExists);
    EXPECT_EQ(root->create_file("l.bin", false).error(), win::kStoppedOnSymlink);
    EXPECT_EQ(root->create_folders("l.bin\\x").error(), win::kStoppedOnSymlink);
    EXPECT_EQ(content(outside + "\\source.bin"), "source");
  }
  if (dangling) {
    EXPECT_EQ(root->create_file("d.bin", true).error(), win::kFileExists);
    EXPECT_EQ(root->create_file("d.bin", false).error(), win::kStoppedOnSymlink);
    EXPECT_FALSE(exists(outside + "\\none.bin"));
  }
  *root = WriteRoot();
  EXPECT_TRUE(remove_tree(base));
  EXPECT_FALSE(exists(base));
}

TEST(WriteRootWindows, NamesAreCutByUtf16Units) {
  std::string cjk;
  for (int i = 0; i < 300; ++i) cjk += "\xE6\xAA\x94";  // one UTF-16 unit each
  const std::string fitted = fit_name(cjk + ".txt");
  EXPECT_EQ(fitted, cjk.substr(0, 3 * 251) + ".txt");
  std::string pairs;
  for (int i = 0; i < 200; ++i) pairs += "\xF0\x9F\x93\xB7";  // two units each
  EXPECT_EQ(fit_name(pairs), pairs.substr(0, 4 * 127));
}

// One place has one key however the path is written (letter case, forward slashes, a dot-dot step); a path
// not made yet is keyed as the key of what exists and the rest as written, so that it lies beneath it.
TEST(PlaceKeys, OnePlaceOneKeyAndWhatIsNotMadeYetLiesBeneath) {
  const std::string folder = temp_folder() + "Keys";
  ASSERT_TRUE(create_directories(folder + "\\Sub"));
  ASSERT_TRUE(create_directories(folder + "\\Other"));
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const auto key = place_key(folder + "\\Sub");
  ASSERT_TRUE(key) << key.error();
  for (const std::string& spelling :
       {folder + "\\sub", folder + "/Sub", folder + "\\Other\\..\\Sub", folder + "\\Sub\\"}) {
    const auto same = place_key(spelling);
    ASSERT_TRUE(same) << spelling << ": " << same.error();
    EXPECT_EQ(lower(*same), lower(*key)) << spelling;
  }
  const auto other = place_key(folder + "\\Other");
  ASSERT_TRUE(other);
  EXPECT_NE(lower(*other), lower(*key));
  const auto below = place_key(folder + "\\Sub\\new\\x.txt");
  ASSERT_TRUE(below) << below.error();
  EXPECT_EQ(lower(*below), lower(*key) + "\\new\\x.txt");
}

TEST(WriteRootWindows, WhatWasMadeIsFlushedThroughTheHeldFolders) {
  const std::string folder = temp_folder() + "flushed";
  ASSERT_TRUE(create_directories(folder));
  auto root = WriteRoot::open(folder);
  ASSERT_TRUE(root) << root.error();
  ASSERT_TRUE(root->create_folders("a\\b"));
  auto f = root->create_file("a\\b\\x.txt", true);
  ASSERT_TRUE(f) << f.error();
  ASSERT_TRUE(write_file(*f, std::string_view("kept")));
  ASSERT_TRUE(f->close());
  const auto flushed = root->flush_made();
  EXPECT_TRUE(flushed) << flushed.error();
  auto back = read_whole_file(folder + "\\a\\b\\x.txt");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "kept");
}

TEST(WriteRootWindows, FullPathPutsARootedPathOnTheCurrentDrive) {
  auto full = full_path("\\Restore");
  ASSERT_TRUE(full);
  ASSERT_GE(full->size(), 3u);
  EXPECT_EQ(full->substr(1), ":\\Restore");
}

}  // namespace
}  // namespace velmora::platform
