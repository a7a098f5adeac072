// The blue primary button: 38 px high, at least 120 px wide, with a white bold label centred in it. It
// raises `clicked` only while enabled; disabled it turns grey whatever the pointer does. Accessibility tools
// see only the text of its label.
import QtQuick

Rectangle {
    id: button

    property string text: ""
    signal clicked()

    readonly property bool pressed: touch.pressed
    readonly property bool hovered: touch.containsMouse

    implicitWidth: Math.max(label.implicitWidth + 36, 120)
    implicitHeight: 38
    height: 38
    radius: 10
    border.width: 0
    color: !enabled ? Theme.frame : pressed ? Theme.accent_pressed : hovered ? Theme.accent_hovered : Theme.accent

    Text {
        id: label
        objectName: "label"
        width: Math.min(implicitWidth, Math.max(button.width - 36, 0))
        x: 18 + (button.width - 36 - width) / 2
        height: 38
        text: button.text
        textFormat: Text.PlainText
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
        font.family: Theme.font_family
        font.pixelSize: 13
        font.weight: Font.Bold
        color: button.enabled ? Theme.white : Theme.muted
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    MouseArea {
        id: touch
        objectName: "touch"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: button.enabled ? Qt.PointingHandCursor : Qt.ForbiddenCursor
        onClicked: if (button.enabled) button.clicked()
    }
}
