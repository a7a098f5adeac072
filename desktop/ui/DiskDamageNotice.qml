// The amber strip of the scan page once unreadable sectors have been skipped: the count the window holds in
// bad_sectors_text and the advice to image the disk first. Text only, on one line; what does not fit is cut
// at the strip's edge. The host gives it its place and width; it is 36 px high.
import QtQuick

Rectangle {
    id: notice

    required property var root

    height: 36
    radius: 10
    color: Theme.warning_fill
    border.width: 0
    clip: true

    Text {
        objectName: "text"
        x: 12
        width: Math.max(notice.width - 12, implicitWidth)
        height: 36
        text: notice.root.bad_sectors_text + " —— 這顆磁碟有物理損壞，建議改用「磁碟映像」先完整複製一份。"
        textFormat: Text.PlainText
        verticalAlignment: Text.AlignVCenter
        font.family: Theme.font_family
        font.pixelSize: 11
        color: Theme.notice_strong
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
