// The amber strip that says administrator rights are missing: the caption and the window's admin_notice
// text at the left, cut with "…" when too long, and the button that restarts the program elevated at the
// right. The host gives it its place and width; it is 54 px high.
import QtQuick

Rectangle {
    id: notice

    required property var root

    height: 54
    radius: 10
    color: Theme.warning_fill
    border.width: 1
    border.color: Theme.notice_frame

    // The button keeps its natural width 14 px from the right edge; the texts take the rest.
    readonly property real button_width: relaunch.implicitWidth
    readonly property real text_width: Math.max(width - 28 - 12 - button_width, 0)
    readonly property real block: Math.ceil(caption.implicitHeight) + 1 + Math.ceil(explanation.implicitHeight)

    Text {
        id: caption
        objectName: "caption"
        x: 14
        y: (54 - notice.block) / 2
        width: notice.text_width
        text: "需要管理員權限"
        font.family: Theme.font_family
        font.pixelSize: 12
        font.weight: Font.Bold
        color: Theme.notice_strong
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Text {
        id: explanation
        objectName: "explanation"
        x: 14
        y: caption.y + Math.ceil(caption.implicitHeight) + 1
        width: notice.text_width
        text: notice.root.admin_notice
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font.family: Theme.font_family
        font.pixelSize: 10
        color: Theme.notice_text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    TextButton {
        id: relaunch
        objectName: "relaunch_button"
        x: notice.width - 14 - width
        y: 8
        width: implicitWidth
        text: "以管理員身分重新啟動"
        onClicked: notice.root.relaunch_as_admin()
    }
}
