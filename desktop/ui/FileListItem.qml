// One row of the results list, 44 px high: the check box, the category icon, the name with its badges over
// the folder, the size, the modification time, the confidence pill and the "Hex" link. It shows what its
// host hands it and changes nothing itself: the check box raises `check_clicked`, "Hex" `hex_clicked` and
// the rest of the row `row_clicked`, which the host turns into the window's callbacks with the file's id.
import QtQuick
import Velmora.Native

Rectangle {
    id: row

    // The record: the fields of a FileRow, as the list's model gives them.
    property int row_index: -1
    property string name: ""
    property string directory: ""
    property string icon: ""
    property string modified: ""
    property string size_text: ""
    property int confidence: 0
    property int file_id: 0
    property bool carved: false
    property bool deleted: false
    // Of a deleted file's clusters, the share (percent) a later file took: its content there is overwritten.
    property int reused: 0
    property bool checked: false
    // The file whose details the details pane shows.
    property bool is_current: false

    signal row_clicked()
    signal check_clicked()
    signal hex_clicked()

    readonly property bool hovered: row_touch.containsMouse

    // The row's cells: 10 px of padding at each side, 8 px between cells, the name column taking what the
    // fixed columns (24, 20, 72, 108, 46, 40) leave.
    readonly property real name_width: Math.max(width - 378, 0)
    readonly property real size_x: 70 + name_width + 8
    readonly property real modified_x: size_x + 72 + 8
    readonly property real confidence_x: modified_x + 108 + 8
    readonly property real hex_x: confidence_x + 46 + 8

    height: 44
    implicitHeight: 44
    color: is_current ? Theme.pale_accent : hovered ? Theme.pale : Theme.transparent

    // The band (0 high, 1 medium, 2 low) is the rule the console and the page share.
    function pill_colour(c) {
        return [Theme.good_fill, Theme.warning_fill, Theme.critical_fill][SharedRules.confidence_band(c)]
    }
    function pill_text_colour(c) {
        return [Theme.good, Theme.warning, Theme.critical][SharedRules.confidence_band(c)]
    }

    MouseArea {
        id: row_touch
        objectName: "row_touch"
        width: row.width
        height: 44
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: row.row_clicked()
    }

    Item {
        objectName: "check_cell"
        x: 10
        width: 24
        height: 44

        Rectangle {
            id: check_box
            objectName: "check_box"
            y: 14.5
            width: 15
            height: 15
            radius: 4
            border.width: 1
            border.color: row.checked ? Theme.accent : Theme.muted
            color: row.checked ? Theme.accent : Theme.white

            Icon {
                objectName: "check_mark"
                x: 2
                y: 2
                name: "check"
                colour: Theme.white
                size: 11
                stroke_width: 1.6
                visible: row.checked
            }
        }

        MouseArea {
            objectName: "check_touch"
            width: 24
            height: 44
            cursorShape: Qt.PointingHandCursor
            onClicked: row.check_clicked()
        }
    }

    // The category icon, its glyph drawn at the half pixel that centres it.
    Icon {
        objectName: "type_icon"
        x: 42
        width: 20
        height: 44
        glyph_y: Math.max(44 - size, 0) / 2
        name: row.icon
        colour: row.deleted ? Theme.critical : Theme.secondary
        size: 15
    }

    Item {
        id: name_column
        objectName: "name_column"
        x: 70
        width: row.name_width
        height: 44

        readonly property real line_height: Math.max(name_text.implicitHeight,
                                                     deleted_badge.active || carved_badge.active ||
                                                     reused_badge.active ? 16 : 0)
        readonly property real line_top: (44 - line_height - 1 - folder_text.implicitHeight) / 2
        readonly property real deleted_width: deleted_badge.active ? deleted_badge.width + 5 : 0
        readonly property real carved_width: carved_badge.active ? carved_badge.width + 5 : 0
        readonly property real reused_width: reused_badge.active ? reused_badge.width + 5 : 0

        Item {
            objectName: "name_line"
            y: name_column.line_top
            width: name_column.width
            height: name_column.line_height

            Text {
                id: name_text
                objectName: "name"
                width: Math.max(name_column.width - name_column.deleted_width - name_column.carved_width -
                                name_column.reused_width, 0)
                height: parent.height
                text: row.name
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.family: Theme.font_family
                font.pixelSize: 12
                font.weight: Font.DemiBold
                color: Theme.text
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            // The badges at the line's end, "已刪除" before "雕刻" before "已覆寫", 5 px apart.
            Loader {
                id: deleted_badge
                objectName: "deleted_badge"
                active: row.deleted
                visible: active
                x: name_text.width + 5
                sourceComponent: Badge {
                    text: "已刪除"
                    text_colour: Theme.critical
                    background: Theme.critical_fill
                }
            }
            Loader {
                id: carved_badge
                objectName: "carved_badge"
                active: row.carved
                visible: active
                x: name_text.width + name_column.deleted_width + 5
                sourceComponent: Badge {
                    text: "雕刻"
                    text_colour: Theme.carved
                    background: Theme.carved_fill
                }
            }
            Loader {
                id: reused_badge
                objectName: "reused_badge"
                active: row.reused > 0
                visible: active
                x: name_text.width + name_column.deleted_width + name_column.carved_width + 5
                sourceComponent: Badge {
                    text: "已覆寫"
                    text_colour: Theme.critical
                    background: Theme.critical_fill
                }
            }
        }

        Text {
            id: folder_text
            objectName: "folder"
            y: name_column.line_top + name_column.line_height + 1
            width: name_column.width
            text: row.directory
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.family: Theme.font_family
            font.pixelSize: 10
            color: Theme.muted
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    Text {
        objectName: "size"
        x: row.size_x
        width: 72
        height: 44
        text: row.size_text
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignRight
        verticalAlignment: Text.AlignVCenter
        font.family: Theme.font_family
        font.pixelSize: 11
        color: Theme.secondary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Text {
        objectName: "modified"
        x: row.modified_x
        width: 108
        height: 44
        text: row.modified
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignRight
        verticalAlignment: Text.AlignVCenter
        font.family: Theme.font_family
        font.pixelSize: 10
        color: Theme.muted
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Item {
        objectName: "confidence_cell"
        x: row.confidence_x
        width: 46
        height: 44

        Rectangle {
            objectName: "pill"
            y: 13.5
            width: 46
            height: 17
            radius: 5
            border.width: 0
            color: row.pill_colour(row.confidence)

            Text {
                objectName: "confidence"
                width: 46
                height: 17
                text: row.confidence + "%"
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                font.family: Theme.font_family
                font.pixelSize: 10
                font.weight: Font.Bold
                color: row.pill_text_colour(row.confidence)
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }

    Item {
        objectName: "hex_cell"
        x: row.hex_x
        width: 40
        height: 44

        Text {
            objectName: "hex"
            y: (44 - implicitHeight) / 2
            width: 40
            text: "Hex"
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            font.family: Theme.font_family
            font.pixelSize: 11
            font.weight: Font.DemiBold
            color: hex_touch.containsMouse ? Theme.accent_pressed : Theme.accent
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        MouseArea {
            id: hex_touch
            objectName: "hex_touch"
            width: 40
            height: 44
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: row.hex_clicked()
        }
    }

    Rectangle {
        objectName: "divider"
        y: 43
        width: row.width
        height: 1
        color: Theme.frame
    }
}
