// The Windows tools the rescue-media builder drives (reagentc, dism, bcdedit, diskpart) and the stick
// preparation done with them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.h"
#include "platform/files.h"

namespace velmora {

// The tool's full path in the system's own System32 folder, as the system itself reports it (never an
// environment variable, which an elevated process must not trust). Does not check that the file exists.
std::string system_tool_path(std::string_view file_name);

// "{SystemDrive}\VelmoraMedia", with the drive taken from the system itself.
std::string media_work_folder();

// Runs the tool hidden, stdin from the null device, and returns standard output followed by standard
// error, both decoded. A tool that cannot start, or exits with a non-zero code, is an Other error with the
// finished message.
Result<std::string> run_tool(const std::string& tool_path, const std::vector<std::string>& args);

// One captured stream as text: UTF-8 when it is valid UTF-8, otherwise the ANSI code page.
std::string decode_tool_output(std::string_view bytes);

// The last 12 non-blank lines of `text`, unchanged, joined with line feeds.
std::string tool_output_tail(std::string_view text);

// The diskpart script that wipes the disk and makes one active FAT32 partition with the label.
std::string diskpart_script(uint32_t disk_number, std::string_view label);

// Writes the script into the work folder (the system drive's when none is given) and runs diskpart on it.
Result<void> format_media_disk(uint32_t disk_number, std::string_view label,
                               std::string_view work_folder = {});

// The root ("E:\") of the first removable volume on the disk, waiting up to 20 × 400 ms for its letter.
Result<std::string> find_media_root(uint32_t disk_number);

// Clears FILE_ATTRIBUTE_READONLY and keeps every other attribute.
Result<void> clear_read_only(std::string_view path);

using platform::io_error;

}  // namespace velmora
