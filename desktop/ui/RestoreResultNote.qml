// The counts of the last restore under the restore card's controls, as the window's summary says them.
import QtQuick

Text {
    id: note

    property var root: null

    text: root ? root.restore_summary : ""
    textFormat: Text.PlainText
    wrapMode: Text.Wrap
    font.family: Theme.font_family
    font.pixelSize: 10
    color: Theme.secondary
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
