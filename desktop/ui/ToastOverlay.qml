// The toast: the window's current message in a box coloured by its kind, centred 24 px above the window's
// bottom edge and drawn over everything. It grows upwards with the message, never cuts it off, and takes
// no input: a click reaches what lies beneath it.
import QtQuick

Rectangle {
    id: toast

    required property var root

    readonly property real box_width: Math.min(root.width - 60, 440)

    x: (root.width - box_width) / 2
    y: root.height - height - 24
    width: box_width
    height: message.height + 22
    radius: 10
    border.width: 0
    color: Theme.toast_colour(root.toast_kind)

    Text {
        id: message
        objectName: "message"
        x: 12
        y: 11
        width: Math.max(toast.box_width - 24, 0)
        text: toast.root.toast_text
        textFormat: Text.PlainText
        // Between words and Chinese characters, and anywhere in a long path that has no other break.
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignTop
        font.family: Theme.font_family
        font.pixelSize: 11
        font.weight: Font.DemiBold
        color: Theme.white
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
