// The side panel's save location, the rescue environment's own destination picker: the warning that restored
// files must go to another disk, the volumes of dest_rows (those on the scanned disk shown but not
// selectable) or a note when there is none, and a row with the subfolder field and the confirm button. A
// click on a selectable volume writes its index to dest_selected; the field's text is dest_subfolder; the
// button raises confirm_destination and can be pressed only while a volume is chosen and the program finds
// nothing wrong with the subfolder name (dest_subfolder_problem, which is then shown below the row).
// The list takes whatever height the warning and the row leave, at least 140 px.
import QtQuick
import QtQuick.Controls

Item {
    id: section

    required property var root

    // Its model, or an empty list while the window is being taken down.
    readonly property var destinations: root ? root.dest_rows : []
    readonly property int row_count: !destinations ? 0 : destinations.count !== undefined ? destinations.count
                                                                                          : destinations.length
    readonly property int selected: root ? root.dest_selected : -1
    readonly property string problem: root ? root.dest_subfolder_problem : ""
    readonly property real problem_height: problem_note.active ? 6 + problem_note.item.implicitHeight : 0
    readonly property real minimum_height: warning.implicitHeight + 10 + 140 + 10 + 38 + problem_height
    implicitHeight: minimum_height

    // Rises when a row comes or goes, so that the widest row is found again.
    property int revision: 0
    readonly property real rows_minimum_width: {
        revision
        let w = 0
        for (let i = 0; i < rows.count; ++i)
            if (rows.itemAt(i))
                w = Math.max(w, rows.itemAt(i).minimum_width)
        return w
    }
    readonly property real rows_height: row_count > 0 ? 46 * row_count + 5 * (row_count - 1)
                                        : empty_note.active ? empty_note.item.implicitHeight : 0

    Text {
        id: warning
        objectName: "warning"
        width: section.width
        height: implicitHeight
        text: "救出來的檔案必須寫到另一顆磁碟 —— 寫回原本那顆會蓋掉還沒救出來的資料。"
        wrapMode: Text.Wrap
        font.family: Theme.font_family
        font.pixelSize: 11
        color: Theme.secondary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Flickable {
        id: list
        objectName: "destination_list"
        y: warning.height + 10
        width: Math.max(section.width, 50)
        height: Math.max(section.height - y - 10 - 38 - section.problem_height, 140)
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        contentWidth: Math.max(width, section.rows_minimum_width)
        contentHeight: Math.max(height, section.rows_height)

        ScrollBar.vertical: ScrollBar {
            objectName: "vertical_bar"
            policy: list.contentHeight > list.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }
        ScrollBar.horizontal: ScrollBar {
            objectName: "horizontal_bar"
            policy: list.contentWidth > list.width ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        Repeater {
            id: rows
            objectName: "destination_rows"
            model: section.destinations
            onItemAdded: section.revision++
            onItemRemoved: section.revision++

            delegate: DestinationListItem {
                objectName: "destination_row"
                y: index * 51
                width: list.contentWidth
                selected: index === section.selected
                onPicked: if (section.root) section.root.dest_selected = index
            }
        }

        Loader {
            id: empty_note
            objectName: "empty_note_slot"
            active: section.row_count === 0
            visible: active
            width: list.contentWidth
            sourceComponent: DestinationEmptyNote { objectName: "empty_note" }
        }
    }

    Item {
        id: bottom_row
        objectName: "bottom_row"
        y: list.y + list.height + 10
        width: section.width
        height: 38

        Text {
            id: caption
            objectName: "subfolder_caption"
            y: (38 - implicitHeight) / 2
            width: implicitWidth
            height: implicitHeight
            text: "子資料夾"
            font.family: Theme.font_family
            font.pixelSize: 10
            color: Theme.muted
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        TextField {
            id: field
            objectName: "subfolder_field"
            x: caption.width + 8
            width: Math.max(bottom_row.width - caption.width - confirm.width - 16, 0)
            height: Math.max(38, contentHeight + topPadding + bottomPadding)
            placeholderText: "Velmora"
            font.family: Theme.font_family
            font.pixelSize: 13
            color: Theme.text
            placeholderTextColor: Theme.muted
            Accessible.role: Accessible.EditableText
            Accessible.name: caption.text
            // Every change of the text, typed or pasted or set by assistive tools, is a change of dest_subfolder.
            onTextChanged: if (section.root && text !== section.root.dest_subfolder) section.root.dest_subfolder = text

            Binding {
                target: field
                property: "text"
                when: section.root !== null
                value: section.root ? section.root.dest_subfolder : ""
            }

            background: Rectangle {
                objectName: "subfolder_frame"
                implicitWidth: 200
                implicitHeight: 38
                radius: 8
                color: Theme.white
                border.width: field.activeFocus || section.problem !== "" ? 2 : 1
                border.color: section.problem !== "" ? Theme.critical : field.activeFocus ? Theme.accent : Theme.muted
            }
        }

        TextButton {
            id: confirm
            objectName: "confirm_button"
            x: bottom_row.width - width
            width: implicitWidth
            text: "使用這個位置"
            enabled: section.selected >= 0 && section.problem === ""
            onClicked: if (section.root) section.root.confirm_destination()
        }
    }

    // Why the subfolder name cannot be used, while it cannot.
    Loader {
        id: problem_note
        objectName: "subfolder_problem_slot"
        y: bottom_row.y + 38 + 6
        width: section.width
        active: section.problem !== ""
        visible: active
        sourceComponent: Text {
            objectName: "subfolder_problem"
            width: section.width
            text: section.problem
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Theme.font_family
            font.pixelSize: 10
            color: Theme.critical
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
