// One scan source of the source list: a white 56 px card with the icon of its kind, the title followed by
// the kind badge and the health tag, the subtitle below, and at the right end how full the source is. A
// click anywhere on the card chooses the source; the chosen one has a 2 px blue frame. The host gives the
// card its place and width. Every text here comes from a disk or its driver, so all are plain text.
import QtQuick

Rectangle {
    id: card

    required property var root
    // The SourceRow shown: an object with the record's roles (a delegate's `model`).
    property var row: ({})

    readonly property string row_id: row.id === undefined ? "" : String(row.id)
    readonly property string health_text: row.health_text === undefined ? "" : String(row.health_text)
    readonly property real used_fraction: Number(row.used_fraction) || 0
    // The tag's text and fill by the health level: good, warning, critical, anything else no report.
    readonly property var health_colours: {
        switch (row.health_level) {
        case 0: return [Theme.good, Theme.good_fill]
        case 1: return [Theme.warning, Theme.warning_fill]
        case 2: return [Theme.critical, Theme.critical_fill]
        default: return [Theme.no_report, Theme.no_report_fill]
        }
    }
    readonly property bool selected: root.source_id === row_id
    readonly property bool hovered: touch.containsMouse
    readonly property bool pressed: touch.pressed
    // "已用 " and the used part in whole per cent, halves rounded away from zero.
    readonly property string usage_text: "已用 " + Math.sign(used_fraction) * Math.round(Math.abs(used_fraction * 100))
                                         + "%"

    height: 56
    radius: 14
    color: Theme.white
    border.width: selected ? 2 : 1
    border.color: selected ? Theme.accent : hovered ? Theme.muted : Theme.frame

    // The row's three columns: the icon at the left padding, the usage against the right one, the texts
    // between them.
    readonly property real text_width: Math.max(width - 204, 0)

    MouseArea {
        id: touch
        objectName: "touch"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: card.root.select_source(card.row_id)
    }

    Icon {
        objectName: "kind_icon"
        x: 14
        y: 18
        name: card.row.is_disk ? "disk" : "volume"
        colour: Theme.accent
        size: 20
    }

    Item {
        id: texts
        objectName: "text_column"
        x: 46
        width: card.text_width
        height: 56

        readonly property real line_height: Math.max(Math.ceil(title.implicitHeight), 16)
        readonly property real block: line_height + 2 + Math.ceil(subtitle.implicitHeight)

        Item {
            id: line
            objectName: "title_line"
            y: (56 - texts.block) / 2
            width: texts.width
            height: texts.line_height

            // The badges keep their widths; the title gives way to them and is cut with "…".
            readonly property real badges: 6 + kind_badge.implicitWidth
                                           + (tag_slot.active ? 6 + tag_slot.implicitWidth : 0)

            Text {
                id: title
                objectName: "title"
                width: Math.max(Math.min(Math.ceil(implicitWidth), line.width - line.badges), 0)
                height: line.height
                text: card.row.title === undefined ? "" : String(card.row.title)
                textFormat: Text.PlainText
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
                font.family: Theme.font_family
                font.pixelSize: 13
                font.weight: Font.Bold
                color: Theme.text
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Badge {
                id: kind_badge
                objectName: "kind_badge"
                x: title.width + 6
                y: Math.max(line.height - 16, 0) / 2
                width: implicitWidth
                text: card.row.badge === undefined ? "" : String(card.row.badge)
                background: Theme.pale_accent
                text_colour: Theme.accent
            }

            // The health tag, while the disk's health is known.
            Loader {
                id: tag_slot
                objectName: "tag_slot"
                active: card.health_text !== ""
                visible: active
                x: kind_badge.x + kind_badge.width + 6
                y: Math.max(line.height - 16, 0) / 2
                sourceComponent: Badge {
                    objectName: "health_tag"
                    width: implicitWidth
                    text: card.health_text
                    text_colour: card.health_colours[0]
                    background: card.health_colours[1]
                }
            }
        }

        Text {
            id: subtitle
            objectName: "subtitle"
            y: line.y + line.height + 2
            width: texts.width
            text: card.row.subtitle === undefined ? "" : String(card.row.subtitle)
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.family: Theme.font_family
            font.pixelSize: 10
            color: Theme.muted
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    Item {
        objectName: "usage_column"
        x: card.width - 146
        width: 132
        height: 56

        readonly property real block: Math.ceil(usage.implicitHeight) + 4 + 5

        Text {
            id: usage
            objectName: "usage"
            y: (56 - parent.block) / 2
            width: 132
            text: card.usage_text
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignRight
            font.family: Theme.font_family
            font.pixelSize: 10
            color: Theme.muted
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Rectangle {
            objectName: "usage_track"
            y: usage.y + Math.ceil(usage.implicitHeight) + 4
            width: 132
            height: 5
            radius: 3
            color: Theme.pale

            Rectangle {
                objectName: "usage_fill"
                width: card.used_fraction * 132
                height: 5
                radius: 3
                color: card.used_fraction > 0.9 ? Theme.critical : card.used_fraction > 0.7 ? Theme.warning
                                                                                           : Theme.good
            }
        }
    }
}
