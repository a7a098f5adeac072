// The white secondary button: a 34 px high rounded frame with an optional leading icon and a short label,
// left-aligned. It raises `clicked` on every completed click; it has no disabled state and is seen by
// accessibility tools only as the text of its label.
import QtQuick

Rectangle {
    id: button

    property string icon: ""
    property string text: ""
    signal clicked()

    readonly property bool pressed: touch.pressed
    readonly property bool hovered: touch.containsMouse
    readonly property bool has_icon: icon !== ""

    implicitWidth: 26 + label.implicitWidth + (has_icon ? 22 : 0)
    implicitHeight: 34
    height: 34
    radius: 10
    border.width: 1
    border.color: Theme.frame
    color: pressed ? Theme.frame : hovered ? Theme.pale : Theme.white

    Loader {
        objectName: "icon_slot"
        active: button.has_icon
        visible: active
        x: 13
        width: 15
        height: 34
        sourceComponent: Icon {
            objectName: "icon"
            name: button.icon
            colour: Theme.secondary
            size: 15
            glyph_y: Math.max(34 - size, 0) / 2
        }
    }

    Text {
        id: label
        objectName: "label"
        x: button.has_icon ? 35 : 13
        width: Math.max(button.width - x - 13, 0)
        height: 34
        text: button.text
        textFormat: Text.PlainText
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
        font.family: Theme.font_family
        font.pixelSize: 12
        font.weight: Font.DemiBold
        color: Theme.text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    MouseArea {
        id: touch
        objectName: "touch"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
