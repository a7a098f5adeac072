// One volume of the save location's list: a 46 px white card with the disk icon, the volume's title over its
// free and total space, and at the right end the red tag of a volume on the scanned disk. The chosen row is
// light blue with a blue frame; a selectable row lights up under the pointer and raises `picked` on a
// click, one on the scanned disk (selectable false) is greyed and takes no click. A long title is cut with
// an ellipsis before anything else.
import QtQuick

Rectangle {
    id: row

    required property int index
    required property string space
    required property string tag
    required property string title
    required property bool selectable
    property bool selected: false
    signal picked()

    readonly property bool hovered: touch.containsMouse
    // Narrower than this and the space line or the tag would be cut: the title alone gives way, down to "…".
    readonly property real minimum_width: 15 + 42 + Math.max(ellipsis.width, space_text.implicitWidth)
                                          + tag_text.implicitWidth
    readonly property real tag_width: tag_text.implicitWidth

    height: 46
    radius: 8
    border.width: 1
    border.color: selected ? Theme.accent : Theme.frame
    color: selected ? Theme.pale_accent : hovered && selectable ? Theme.pale : Theme.white

    MouseArea {
        id: touch
        objectName: "touch"
        anchors.fill: parent
        enabled: row.selectable
        hoverEnabled: true
        onClicked: row.picked()
    }

    Icon {
        objectName: "icon"
        x: 11
        y: 15.5
        name: "disk"
        size: 15
        colour: row.selectable ? Theme.secondary : Theme.muted
    }

    Item {
        objectName: "text_column"
        x: 36
        width: Math.max(row.width - 36 - 10 - row.tag_width - 11, 0)
        height: 46

        Text {
            id: title_text
            objectName: "title"
            y: (46 - implicitHeight - 2 - space_text.implicitHeight) / 2
            width: parent.width
            height: implicitHeight
            text: row.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.family: Theme.font_family
            font.pixelSize: 11
            font.weight: Font.DemiBold
            color: row.selectable ? Theme.text : Theme.muted
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            id: space_text
            objectName: "space"
            y: title_text.y + title_text.implicitHeight + 2
            width: parent.width
            height: implicitHeight
            text: row.space
            textFormat: Text.PlainText
            font.family: Theme.font_family
            font.pixelSize: 9
            color: Theme.muted
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    Text {
        id: tag_text
        objectName: "tag"
        x: row.width - 11 - width
        y: (46 - implicitHeight) / 2
        width: implicitWidth
        height: implicitHeight
        text: row.tag
        textFormat: Text.PlainText
        font.family: Theme.font_family
        font.pixelSize: 9
        font.weight: Font.DemiBold
        color: Theme.critical
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    TextMetrics {
        id: ellipsis
        font: title_text.font
        text: "…"
    }
}
