// One choice of the scan mode: a 28 px rounded frame with its label, blue while the window's scan_mode is
// its index. A click writes the index into scan_mode; nothing else happens. The host places it at its
// natural width, the label's plus 11 px on each side.
import QtQuick

Rectangle {
    id: option

    required property var root
    property int index: 0
    property string text: ""

    readonly property bool selected: root.scan_mode === index
    readonly property bool hovered: touch.containsMouse
    readonly property bool pressed: touch.pressed

    implicitWidth: Math.ceil(label.implicitWidth) + 22
    implicitHeight: 28
    height: 28
    radius: 7
    color: selected ? Theme.pale_accent : Theme.white
    border.width: 1
    border.color: selected ? Theme.accent : Theme.frame

    Text {
        id: label
        objectName: "label"
        x: 11
        width: Math.max(option.width - 22, 0)
        height: 28
        text: option.text
        textFormat: Text.PlainText
        verticalAlignment: Text.AlignVCenter
        font.family: Theme.font_family
        font.pixelSize: 11
        font.weight: option.selected ? Font.Bold : Font.Medium
        color: option.selected ? Theme.accent_pressed : Theme.secondary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    MouseArea {
        id: touch
        objectName: "touch"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: option.root.scan_mode = option.index
    }
}
