// A small coloured label: a 16 px high pill as wide as its text plus 5 px on each side. No behaviour.
import QtQuick

Rectangle {
    id: badge

    property string text: ""
    property color text_colour: Theme.secondary
    property color background: Theme.pale

    implicitWidth: label.implicitWidth + 10
    implicitHeight: 16
    height: 16
    radius: 5
    border.width: 0
    color: background

    Text {
        id: label
        objectName: "label"
        x: 5
        width: Math.max(badge.width - 10, 0)
        height: 16
        text: badge.text
        textFormat: Text.PlainText
        verticalAlignment: Text.AlignVCenter
        font.family: Theme.font_family
        font.pixelSize: 10
        font.weight: Font.Bold
        color: badge.text_colour
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
