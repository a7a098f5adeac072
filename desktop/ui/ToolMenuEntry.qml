// One entry of the rescue-tools bar: an optional icon and a light label, centred as a group in a highlight
// that shows only under the pointer. It raises `clicked` on every completed click; accessibility tools see
// only the text of its label.
import QtQuick

Rectangle {
    id: entry

    property string text: ""
    property string icon: ""
    property bool danger: false
    signal clicked()

    readonly property bool pressed: touch.pressed
    readonly property bool hovered: touch.containsMouse
    readonly property bool has_icon: icon !== ""
    readonly property color foreground: danger ? Theme.tools_danger : Theme.tools_text
    // The icon, its gap and the label side by side, centred between 12 px paddings.
    readonly property real content_width: label.implicitWidth + (has_icon ? 22 : 0)
    readonly property real content_x: 12 + Math.max((width - 24 - content_width) / 2, 0)

    implicitWidth: 24 + content_width
    implicitHeight: Math.max(label.implicitHeight, has_icon ? 15 : 0)
    radius: 8
    border.width: 0
    color: pressed ? Theme.tools_pressed : hovered ? Theme.tools_hovered : Theme.transparent

    MouseArea {
        id: touch
        objectName: "touch"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: entry.clicked()
    }

    Loader {
        objectName: "icon_slot"
        active: entry.has_icon
        visible: active
        x: entry.content_x
        width: 15
        height: entry.height
        sourceComponent: Icon {
            objectName: "icon"
            name: entry.icon
            colour: entry.foreground
            size: 15
            glyph_y: Math.max(entry.height - size, 0) / 2
        }
    }

    Text {
        id: label
        objectName: "label"
        x: entry.content_x + (entry.has_icon ? 22 : 0)
        width: Math.min(implicitWidth, Math.max(entry.width - x - 12, 0))
        height: entry.height
        text: entry.text
        textFormat: Text.PlainText
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        font.family: Theme.font_family
        font.pixelSize: 11
        font.weight: Font.DemiBold
        color: entry.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
