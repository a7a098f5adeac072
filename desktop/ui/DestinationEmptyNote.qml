// What the save location's list shows when there is no volume to offer: connect an external disk and press
// "瀏覽" again. As wide as the list, wrapped at its width.
import QtQuick

Text {
    height: implicitHeight
    text: "找不到可以寫入的磁碟區。接上一顆外接硬碟或隨身碟，再按一次「瀏覽」。"
    wrapMode: Text.Wrap
    font.family: Theme.font_family
    font.pixelSize: 10
    color: Theme.muted
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
