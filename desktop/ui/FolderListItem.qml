// One row of the folder list, 26 px high: the folder icon (the "up" arrow for the row that leads one level
// up), the folder's name and its file count. A click opens the folder in the list when it has subfolders or
// leads up, and otherwise narrows the file list to it. It writes nothing; `root` is the window.
import QtQuick

Rectangle {
    id: row

    property var root: null
    // The record: the fields of a FolderRow.
    property int row_index: -1
    property string count_text: ""
    property string label: ""
    property string path: ""
    property bool has_children: false
    property bool is_parent: false

    readonly property bool hovered: touch.containsMouse

    // 6 px of padding at the left, 4 at the right, 5 between the icon, the name and the count.
    implicitWidth: 13 + count.implicitWidth + 20
    implicitHeight: 26
    height: 26
    radius: 6
    border.width: 0
    color: hovered ? Theme.pale : Theme.transparent

    function activate() {
        if (!root)
            return
        if (has_children || is_parent)
            root.open_folder(path)
        else
            root.filter_folder(path)
    }

    Icon {
        objectName: "icon"
        x: 6
        width: 13
        height: 26
        glyph_y: Math.max(26 - size, 0) / 2
        name: row.is_parent ? "up" : "folder"
        colour: row.is_parent ? Theme.muted : Theme.accent
        size: 13
    }

    Text {
        id: name
        objectName: "label"
        x: 24
        width: Math.max(row.width - 24 - 5 - count.width - 4, 0)
        height: 26
        text: row.label
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        verticalAlignment: Text.AlignVCenter
        font.family: Theme.font_family
        font.pixelSize: 11
        color: Theme.text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Text {
        id: count
        objectName: "count"
        x: row.width - 4 - width
        width: implicitWidth
        height: 26
        text: row.count_text
        textFormat: Text.PlainText
        verticalAlignment: Text.AlignVCenter
        font.family: Theme.font_family
        font.pixelSize: 9
        color: Theme.muted
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    MouseArea {
        id: touch
        objectName: "touch"
        width: row.width
        height: 26
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: row.activate()
    }
}
