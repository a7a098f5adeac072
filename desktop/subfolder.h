// The sub-folder the save-location section puts restored files in, below the chosen volume's root.
#pragma once

#include <QString>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::desktop {

// The name with white space and slashes trimmed from both ends: "" (the root itself) or one plain folder
// name. Nothing when what is left could lead anywhere but one folder below the root: a separator, "." or
// "..", a drive colon, a character Windows refuses in names, a trailing dot or blank (which Windows drops),
// or a device name such as CON or LPT1, with or without an extension.
std::optional<std::string> plain_subfolder(const QString& text);

extern const std::string_view kSubfolderRule;

}  // namespace velmora::desktop
