// Where the page lives: the program's own URL scheme and origin.
#pragma once

namespace velmora::shell {

inline constexpr char kScheme[] = "velmora";
inline constexpr char kHost[] = "app";
inline constexpr char kOrigin[] = "velmora://app";
// Paths below this prefix are the shell's own files (the web channel's script), not the page's.
inline constexpr char kShellPathPrefix[] = "/__velmora/";
inline constexpr char kWebChannelScriptPath[] = "/__velmora/qwebchannel.js";

}  // namespace velmora::shell
