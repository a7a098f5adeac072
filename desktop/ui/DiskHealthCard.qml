// One physical disk's card in the disk health section: its model and bus type over its details line, the
// health badge coloured by health_level at the right, the report's summary, the four S.M.A.R.T. values side
// by side, and the button that asks for an image of the disk (create_image with the card's title). The
// rows are stacked with 12 px padding and 7 px between them inside a 1 px frame; whatever height the section
// gives beyond the card's own goes to the summary, so the values and the button keep to the card's foot.
// The host section places it: `host` gives the window and the card's y and height by its index.
import QtQuick

Rectangle {
    id: card

    required property int index
    required property string details
    required property string health_text
    required property string hours_text
    required property string title
    required property string reallocated_text
    required property string summary
    required property string temperature_text
    required property string written_text
    required property int health_level
    property var host: null

    readonly property real content_width: Math.max(width - 24, 0)
    // The four values in their fixed order, empty ones included.
    readonly property var values: [temperature_text, hours_text, reallocated_text, written_text]

    readonly property real header_height: Math.max(16, title_text.implicitHeight + 2 + details_text.implicitHeight)
    readonly property real values_height: {
        lines.count
        let h = 0
        for (let i = 0; i < 4; ++i)
            if (lines.itemAt(i))
                h = Math.max(h, lines.itemAt(i).implicitHeight)
        return h
    }
    readonly property real natural_height: 79 + header_height + summary_text.implicitHeight + values_height
    implicitHeight: natural_height
    // Narrower than this and a line would be cut: the widest of the header, the value row and the button.
    readonly property real minimum_width: 24 + Math.max(
        Math.max(title_text.implicitWidth, details_text.implicitWidth) + 8 + badge.implicitWidth,
        value_widths.reduce((s, w) => s + w, 0) + 14 * 3, 26)
    readonly property var value_widths: {
        lines.count
        const out = []
        for (let i = 0; i < 4; ++i)
            out.push(lines.itemAt(i) ? lines.itemAt(i).implicitWidth : 0)
        return out
    }
    // Each value starts at its natural width; the row's spare width is shared evenly among the four.
    readonly property var value_places: {
        const spare = Math.max(content_width - value_widths.reduce((s, w) => s + w, 0) - 14 * 3, 0) / 4
        const out = []
        let x = 0
        for (const w of value_widths) {
            out.push([x, w + spare])
            x += w + spare + 14
        }
        return out
    }
    readonly property var place: host && index < host.card_places.length ? host.card_places[index] : [0, 0]

    x: 0
    y: place[0]
    height: place[1]
    color: Theme.transparent
    radius: 10
    border.width: 1
    border.color: Theme.frame

    Item {
        id: header_row
        objectName: "header_row"
        x: 12
        y: 12
        width: card.content_width
        height: card.header_height

        Item {
            objectName: "title_column"
            width: Math.max(card.content_width - 8 - badge.width, 0)
            height: card.header_height
            clip: true

            Text {
                id: title_text
                objectName: "title"
                width: parent.width
                height: implicitHeight
                text: card.title
                textFormat: Text.PlainText
                font.family: Theme.font_family
                font.pixelSize: 12
                font.weight: Font.Bold
                color: Theme.text
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                id: details_text
                objectName: "details"
                y: title_text.implicitHeight + 2
                width: parent.width
                height: implicitHeight
                text: card.details
                textFormat: Text.PlainText
                font.family: Theme.font_family
                font.pixelSize: 10
                color: Theme.muted
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        Badge {
            id: badge
            objectName: "badge"
            x: card.content_width - width
            width: implicitWidth
            text: card.health_text
            text_colour: card.health_level === 0 ? Theme.good : card.health_level === 1 ? Theme.warning
                         : card.health_level === 2 ? Theme.critical : Theme.no_report
            background: card.health_level === 0 ? Theme.good_fill : card.health_level === 1 ? Theme.warning_fill
                        : card.health_level === 2 ? Theme.critical_fill : Theme.no_report_fill
        }
    }

    Text {
        id: summary_text
        objectName: "summary"
        x: 12
        y: 12 + card.header_height + 7
        width: card.content_width
        height: Math.max(card.height - card.natural_height, 0) + implicitHeight
        text: card.summary
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Theme.font_family
        font.pixelSize: 10
        color: Theme.secondary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Item {
        id: value_row
        objectName: "value_row"
        x: 12
        y: summary_text.y + summary_text.height + 7
        width: card.content_width
        height: card.values_height

        // Always four lines, one per value, whose texts follow the row.
        Repeater {
            id: lines
            objectName: "lines"
            model: 4
            delegate: SmartAttributeRow {
                objectName: "value_line"
                line: card.values[index]
                x: card.value_places[index][0]
                width: card.value_places[index][1]
                height: card.values_height
            }
        }
    }

    Item {
        objectName: "button_row"
        x: 12
        y: value_row.y + value_row.height + 7
        width: card.content_width
        height: 34

        IconButton {
            id: image_button
            objectName: "image_button"
            width: Math.min(implicitWidth, card.content_width)
            x: Math.max(card.content_width - width, 0)
            text: "建立 .IMG 映像"
            onClicked: if (card.host && card.host.root) card.host.root.create_image(card.title)
        }
    }
}
