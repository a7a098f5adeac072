// Where the product's Windows paths live on the machine running it. On Windows both answers are trivial; on
// Linux a folder-backed volume of the machine description stands for a drive letter and a host folder for
// the Windows folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// The host path standing for a Windows path on a folder-backed volume ("E:\a\b.txt" -> "<folder>/a/b.txt"),
// or for a path inside the Windows folder ("C:\Windows\System32\x" -> "<windows folder>/System32/x").
// "." and ".." are resolved the way Windows resolves them (never above the volume root). An absolute host
// path inside a folder-backed volume is given back unchanged. Nothing for any other path.
std::optional<std::string> host_path_for(std::string_view windows_path);

// On Linux an absolute host path, as the system's own folder dialogs hand one back ("/home/ann/Recovered"),
// with "." and ".." resolved and doubled or trailing separators dropped, as host_path_for resolves it.
// Nothing for any other text, and always nothing on Windows, where every path names a drive or a share.
std::optional<std::string> normal_host_path(std::string_view path);

// The host folder standing for the Windows folder, or empty when the machine names none.
std::string windows_folder();

}  // namespace velmora::platform
