// The source page: the volumes and disks to scan, the scan mode and the start of a scan.
// The window makes it while its condition holds and lets it go after, and gives it its place and size;
// `root` is the window, whose properties it reads and whose callbacks it raises.
//
// One column, centred and at most 1180 px wide with at least 22 px at each side, holds from top to bottom:
// the heading with its hint, the administrator notice while rights are missing, the scrolling list of
// sources under "磁碟區" (which takes the height left over), and the white panel with the scan modes, the
// throttle box and "開始掃描". The list answers the arrow keys, Home and End by choosing the neighbouring,
// first or last source, as a click on its row would.
import QtQuick
import QtQuick.Controls

Item {
    id: page

    required property var root

    readonly property real margin: Math.max((width - 1180) / 2, 22)
    readonly property real column: width - 2 * margin
    readonly property bool notice_shown: !root.is_admin && !root.rescue_environment
    readonly property real header_height: Math.ceil(title.implicitHeight) + 3 + Math.ceil(hint.implicitHeight)
    readonly property real list_y: 22 + header_height + 14 + (notice_shown ? 54 + 14 : 0)
    readonly property real list_height: Math.max(height - list_y - 14 - 76 - 22, 50)
    readonly property var mode_labels: ["快速（$MFT）", "深層（特徵碼）", "先快後深"]

    Component.onCompleted: list.forceActiveFocus()

    Item {
        objectName: "header"
        x: page.margin
        y: 22
        width: page.column
        height: page.header_height

        // Both lines stay whole, also where the column is narrower than the hint.
        Text {
            id: title
            objectName: "title"
            width: parent.width
            text: "選擇要救援的位置"
            font.family: Theme.font_family
            font.pixelSize: 21
            font.weight: Font.ExtraBold
            color: Theme.text
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Text {
            id: hint
            objectName: "hint"
            y: Math.ceil(title.implicitHeight) + 3
            width: parent.width
            text: "選一個磁碟區開始掃描。分割表已損毀、或磁碟顯示為 RAW 時，請改選下方的實體磁碟。"
            font.family: Theme.font_family
            font.pixelSize: 11
            color: Theme.secondary
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    Loader {
        objectName: "notice_slot"
        active: page.notice_shown
        visible: active
        x: page.margin
        y: 22 + page.header_height + 14
        width: page.column
        height: 54
        sourceComponent: AdminNotice { objectName: "admin_notice"; root: page.root }
    }

    ScrollView {
        id: list
        objectName: "source_list"
        x: page.margin
        y: page.list_y
        width: Math.max(page.column, 50)
        height: page.list_height
        padding: 0
        activeFocusOnTab: true
        contentWidth: content.width
        contentHeight: content.height
        // A bar is shown exactly while its way has more to show; the style's own would hide until touched.
        ScrollBar.horizontal.policy: content.width > width ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        ScrollBar.vertical.policy: content.height > height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff

        // The row of the chosen source, or -1.
        function chosen_row() {
            for (let i = 0; i < rows.count; ++i) {
                const r = rows.itemAt(i)
                if (r && r.row_id === page.root.source_id)
                    return i
            }
            return -1
        }

        // Chooses row `i` as a click on it would, and scrolls it into view.
        function choose(i) {
            if (rows.count === 0)
                return
            i = Math.min(Math.max(i, 0), rows.count - 1)
            const r = rows.itemAt(i)
            if (!r)
                return
            page.root.select_source(r.row_id)
            const flick = list.contentItem
            const top = i === 0 ? 0 : r.y
            if (top < flick.contentY)
                flick.contentY = top
            else if (r.y + r.height > flick.contentY + list.height)
                flick.contentY = r.y + r.height - list.height
        }

        Keys.onUpPressed: {
            const at = chosen_row()
            choose(at < 0 ? rows.count - 1 : at - 1)
        }
        Keys.onDownPressed: {
            const at = chosen_row()
            choose(at < 0 ? 0 : at + 1)
        }
        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Home) {
                choose(0)
                event.accepted = true
            } else if (event.key === Qt.Key_End) {
                choose(rows.count - 1)
                event.accepted = true
            }
        }

        Item {
            id: content
            objectName: "list_content"
            // The header row and every row leave the 8 px at the right to the scroll bar.
            readonly property real minimum_width: Math.max(Math.ceil(caption.implicitWidth) + refresh.implicitWidth,
                                                           204 + 16) + 8
            width: Math.max(list.width, minimum_width)
            height: Math.max(list.height, 34 + 66 * rows.count)

            Item {
                objectName: "list_header"
                width: content.width - 8
                height: 34

                Text {
                    id: caption
                    objectName: "caption"
                    height: 34
                    text: "磁碟區"
                    verticalAlignment: Text.AlignVCenter
                    font.family: Theme.font_family
                    font.pixelSize: 12
                    font.weight: Font.Bold
                    color: Theme.secondary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                IconButton {
                    id: refresh
                    objectName: "refresh_button"
                    x: parent.width - width
                    width: implicitWidth
                    icon: "refresh"
                    text: "重新整理"
                    onClicked: page.root.reload_sources()
                }
            }

            Repeater {
                id: rows
                objectName: "rows"
                model: page.root.source_rows
                delegate: SourceListItem {
                    required property var model
                    required property int index
                    objectName: "source_row_" + index
                    root: page.root
                    row: model
                    y: 44 + 66 * index
                    width: content.width - 8
                }
            }
        }
    }

    Rectangle {
        id: panel
        objectName: "bottom_panel"
        x: page.margin
        y: list.y + list.height + 14
        width: page.column
        height: 76
        radius: 14
        color: Theme.white
        border.width: 1
        border.color: Theme.frame

        readonly property real button_width: start.implicitWidth

        Item {
            id: modes
            objectName: "mode_column"
            x: 14
            y: 14
            width: Math.max(panel.width - 28 - 14 - panel.button_width, 0)
            height: 48

            readonly property real block: Math.ceil(mode_caption.implicitHeight) + 4 + 28

            Text {
                id: mode_caption
                objectName: "mode_caption"
                y: (48 - modes.block) / 2
                width: modes.width
                text: "掃描模式"
                font.family: Theme.font_family
                font.pixelSize: 11
                font.weight: Font.Bold
                color: Theme.secondary
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            // The options 6 px apart at the left, then 14 px more before the throttle box; the rest stays
            // empty.
            Row {
                id: options
                objectName: "options_row"
                y: mode_caption.y + Math.ceil(mode_caption.implicitHeight) + 4
                height: 28
                spacing: 6

                Repeater {
                    objectName: "mode_options"
                    model: page.mode_labels
                    delegate: ScanModeOption {
                        required property string modelData
                        required index
                        objectName: "mode_option_" + index
                        root: page.root
                        text: modelData
                        width: implicitWidth
                    }
                }

                Item {
                    objectName: "gap"
                    width: 14
                    height: 28
                }

                CheckBox {
                    id: throttle_box
                    objectName: "throttle_box"
                    // Its natural height within the row's 28 px, and never below 18 px.
                    height: Math.max(Math.min(implicitHeight, 28), 18)
                    y: Math.max(28 - height, 0) / 2
                    width: implicitWidth
                    text: "限制 CPU 與磁碟 I/O"
                    font.family: Theme.font_family
                    onToggled: page.root.throttle = checked
                    // Seen by accessibility tools as the check box it is, also before any tool has asked.
                    Accessible.role: Accessible.CheckBox
                    Accessible.name: text
                    Accessible.checkable: true
                    Accessible.checked: checked

                    // A click would break a plain binding of `checked`; this one holds.
                    Binding {
                        target: throttle_box
                        property: "checked"
                        value: page.root.throttle
                    }
                }
            }
        }

        TextButton {
            id: start
            objectName: "start_button"
            x: panel.width - 14 - width
            y: 19
            width: implicitWidth
            text: "開始掃描"
            enabled: page.root.source_id !== ""
            onClicked: page.root.begin_scan()
        }
    }
}
