// A running restore in the restore card: a 6 px track filled in green as far as the restore has come, and
// its status line 4 px below. The host may make it taller than it asks; the track stays at the top.
import QtQuick

Item {
    id: bar

    property var root: null

    implicitWidth: 232
    implicitHeight: status.implicitHeight + 10

    Rectangle {
        objectName: "track"
        width: 232
        height: 6
        radius: 3
        border.width: 0
        color: Theme.frame

        Rectangle {
            objectName: "fill"
            width: bar.root ? bar.root.restore_percent * 232 / 100 : 0
            height: 6
            radius: 3
            border.width: 0
            color: Theme.good
        }
    }

    Text {
        id: status
        objectName: "status"
        y: 10
        width: 232
        height: Math.max(bar.height - 10, 0)
        text: bar.root ? bar.root.restore_status : ""
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        font.family: Theme.font_family
        font.pixelSize: 10
        color: Theme.secondary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
