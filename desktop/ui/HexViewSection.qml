// The side panel's hex view: the information line (hex_info) and, 8 px below it, a dark panel that takes the
// rest of the section's height with the lines of hex_lines in a list that makes rows only for the lines in
// view, each 17 px high (line i at 17 × i), 10 px in from the panel's sides and 6 px from its top and foot. The list scrolls down when the lines are taller than the panel
// and sideways when a row's text is wider than it; a scroll bar shows only in a direction that scrolls.
// Nothing to click: the title and the verdict are the panel's own.
import QtQuick
import QtQuick.Controls

Item {
    id: section

    required property var root

    readonly property real minimum_height: info_line.implicitHeight + 8 + 50
    implicitHeight: minimum_height

    Text {
        id: info_line
        objectName: "info_line"
        width: section.width
        height: implicitHeight
        // One line, cut at the right edge rather than wrapped or shortened.
        clip: true
        text: section.root ? section.root.hex_info : ""
        textFormat: Text.PlainText
        font.family: Theme.font_family
        font.pixelSize: 10
        color: Theme.muted
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Rectangle {
        id: code_box
        objectName: "code_box"
        y: info_line.height + 8
        width: section.width
        height: Math.max(section.height - y, 50)
        radius: 10
        color: Theme.code_panel

        ListView {
            id: line_list
            objectName: "line_list"
            // Inset from the panel's rounded edges, so that no line starts against them.
            x: 10
            y: 6
            width: Math.max(code_box.width - 20, 0)
            height: Math.max(code_box.height - 12, 0)
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            flickableDirection: Flickable.AutoFlickIfNeeded
            model: section.root ? section.root.hex_lines : []
            // No current row, so that the first one is not kept when it scrolls out of view.
            currentIndex: -1
            // The content is as wide as the list or the widest row that exists now, whichever is more.
            readonly property real widest: {
                let w = 0
                const rows = contentItem.children
                for (let i = 0; i < rows.length; ++i)
                    if (rows[i].objectName === "hex_line")
                        w = Math.max(w, rows[i].implicitWidth)
                return w
            }
            contentWidth: Math.max(width, widest)
            Accessible.role: Accessible.List

            ScrollBar.vertical: ScrollBar {
                objectName: "vertical_bar"
                policy: line_list.contentHeight > line_list.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }
            ScrollBar.horizontal: ScrollBar {
                objectName: "horizontal_bar"
                policy: line_list.contentWidth > line_list.width ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }

            delegate: HexLineItem {
                objectName: "hex_line"
                width: line_list.width
            }
        }
    }
}
