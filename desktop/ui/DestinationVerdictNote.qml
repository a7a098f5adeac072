// The verdict of the destination check under the restore card's destination row: green while the chosen
// place may take the selected files, red while it may not, grey while the check is still being made. The
// text is the check's own, line by line.
import QtQuick

Rectangle {
    id: note

    property var root: null
    // Without the window the note keeps its unsafe colours and shows nothing.
    readonly property bool safe: root ? root.dest_safe : false
    readonly property bool checking: root ? root.dest_checking === true : false

    implicitWidth: 232
    implicitHeight: verdict.implicitHeight + 16
    radius: 7
    border.width: 0
    color: checking ? Theme.pale : safe ? Theme.good_fill : Theme.critical_fill

    Text {
        id: verdict
        objectName: "verdict"
        x: 8
        y: 8
        width: 216
        height: Math.max(note.height - 16, 0)
        text: note.root ? note.root.dest_check_text : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Theme.font_family
        font.pixelSize: 10
        color: note.checking ? Theme.secondary : note.safe ? Theme.safe_text : Theme.unsafe_text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
