// The side panel's settings: one check box whose state is the window's throttle (read when a scan starts),
// and a note below it that says what throttling does. The box and throttle are one value while the section
// exists: a click writes throttle, and throttle changed anywhere else shows in the box at once.
import QtQuick
import QtQuick.Controls

Item {
    id: section

    required property var root

    readonly property real minimum_height: implicitHeight
    implicitHeight: Math.max(throttle_check.implicitHeight, 18) + 12 + throttle_note.implicitHeight

    CheckBox {
        id: throttle_check
        objectName: "throttle_check"
        width: section.width
        height: Math.max(implicitHeight, 18)
        text: "限制 CPU 與磁碟 I/O 使用率（掃描時系統不卡頓）"
        // Seen by accessibility tools as the check box it is, also before they first ask.
        Accessible.role: Accessible.CheckBox
        Accessible.name: text
        Accessible.checkable: true
        Accessible.checked: checked
        // A click would end a plain binding of `checked`; this one holds, and the click is handed back.
        onToggled: if (section.root) section.root.throttle = checked

        Binding {
            target: throttle_check
            property: "checked"
            when: section.root !== null
            value: section.root ? section.root.throttle : false
        }
    }

    Text {
        id: throttle_note
        objectName: "throttle_note"
        y: throttle_check.height + 12
        width: section.width
        height: implicitHeight
        text: "掃描執行緒會被設為最低優先級，磁碟 I/O 優先級降為 Low。適合邊掃描邊使用電腦。"
        wrapMode: Text.Wrap
        font.family: Theme.font_family
        font.pixelSize: 10
        color: Theme.muted
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
