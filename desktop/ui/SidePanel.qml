// The side panel over the whole window: the section that the window's side_panel names.
// The window makes it while its condition holds and lets it go after, and gives it its place and size;
// `root` is the window, whose properties it reads and whose callbacks it raises.
import QtQuick

Item {
    required property var root
}
