// The results page: the found files, their filters, the selection and the restore.
// The window makes it while its condition holds and lets it go after, and gives it its place and size;
// `root` is the window, whose properties it reads and whose callbacks it raises.
//
// A column at most 1180 px wide, centred, at least 14 px from the window's edges: the toolbar, the scanning
// bar while a scan runs (after it, the amber note of what the scan could not read), and the main row of the
// folders card (210 px), the file list card (the rest) and the right column (256 px) with the file
// information card over the restore card. Every place is worked out here from the page's size and what the
// cards hold, so that each stands exactly where it should.
import QtQuick
import QtQuick.Controls
import QtQuick.Shapes
import Velmora.Native

Item {
    id: page

    required property var root

    readonly property real margin: Math.floor(Math.max((width - 1180) / 2, 14))
    readonly property real content_width: Math.max(width - 2 * margin, 0)
    readonly property bool scanning: root.scanning
    // Once the scan has ended, what it could not read stands where the scanning bar stood.
    readonly property bool lossy: !scanning && root.scan_loss_text !== ""
    readonly property real main_y: scanning || lossy ? 112 : 58
    readonly property real main_height: Math.max(height - main_y - 14, 0)

    // The filter controls show the window's values, and hand every change the user makes back to it before
    // asking for the list again; the program's own changes only move the controls.
    Binding { target: search_field; property: "text"; value: page.root.search_text }
    Binding { target: type_selector; property: "currentIndex"; value: page.root.type_filter }
    Binding { target: sort_selector; property: "currentIndex"; value: page.root.sort_order }
    Binding { target: deleted_only; property: "checked"; value: page.root.deleted_only }

    // ---- the toolbar ----
    Item {
        id: toolbar
        objectName: "toolbar"
        x: page.margin
        y: 14
        width: page.content_width
        height: 34

        IconButton {
            id: back_button
            objectName: "back_button"
            width: implicitWidth
            icon: "back"
            text: "重新選擇"
            onClicked: page.root.back_to_sources()
        }

        TextField {
            id: search_field
            objectName: "search_field"
            x: back_button.width + 8
            width: 220
            height: 34
            placeholderText: "搜尋檔名…"
            font.family: Theme.font_family
            font.pixelSize: 12
            // Seen by accessibility tools also before they ask the controls for themselves.
            Accessible.role: Accessible.EditableText
            Accessible.description: placeholderText
            onTextEdited: {
                page.root.search_text = text
                page.root.apply_filters()
            }
        }

        ComboBox {
            id: type_selector
            objectName: "type_selector"
            x: search_field.x + search_field.width + 8
            width: 130
            height: 34
            model: page.root.type_filter_labels
            textRole: "display"
            font.family: Theme.font_family
            font.pixelSize: 12
            Accessible.role: Accessible.ComboBox
            Accessible.name: displayText
            onActivated: (index) => {
                page.root.type_filter = index
                page.root.apply_filters()
            }
        }

        ComboBox {
            id: sort_selector
            objectName: "sort_selector"
            x: type_selector.x + type_selector.width + 8
            width: 130
            height: 34
            model: ["可修復率 ↓", "大小 ↓", "修改時間 ↓", "檔名 ↑"]
            font.family: Theme.font_family
            font.pixelSize: 12
            Accessible.role: Accessible.ComboBox
            Accessible.name: displayText
            onActivated: (index) => {
                page.root.sort_order = index
                page.root.apply_filters()
            }
        }

        Item {
            objectName: "deleted_only_holder"
            x: sort_selector.x + sort_selector.width + 8
            width: deleted_only.implicitWidth
            height: 34

            CheckBox {
                id: deleted_only
                objectName: "deleted_only"
                width: parent.width
                height: Math.min(Math.max(implicitHeight, 18), 34)
                y: Math.max(34 - height, 0) / 2
                text: "只看已刪除"
                font.family: Theme.font_family
                font.pixelSize: 12
                Accessible.role: Accessible.CheckBox
                Accessible.name: text
                Accessible.checkable: true
                Accessible.checked: checked
                onToggled: {
                    page.root.deleted_only = checked
                    page.root.apply_filters()
                }
            }
        }
    }

    // ---- the scanning bar, while a scan still runs ----
    Loader {
        objectName: "scanning_bar_slot"
        x: page.margin
        y: 58
        width: page.content_width
        height: 44
        active: page.scanning
        visible: active
        sourceComponent: ScanningBar { objectName: "scanning_bar"; root: page.root }
    }

    // ---- what the last scan could not read, until the next scan ----
    Loader {
        objectName: "scan_loss_slot"
        x: page.margin
        y: 58
        width: page.content_width
        height: 44
        active: page.lossy
        visible: active
        sourceComponent: Rectangle {
            objectName: "scan_loss_notice"
            radius: 10
            color: Theme.warning_fill
            border.width: 1
            border.color: Theme.notice_frame
            clip: true

            Icon {
                objectName: "icon"
                x: 14
                y: 13
                name: "warning"
                size: 18
                colour: Theme.warning
            }

            Text {
                objectName: "text"
                x: 42
                width: Math.max(parent.width - 42 - 14, 0)
                height: 44
                text: page.root.scan_loss_text
                textFormat: Text.PlainText
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
                font.family: Theme.font_family
                font.pixelSize: 12
                font.weight: Font.Bold
                color: Theme.notice_strong
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }

    // ---- the main row ----
    Item {
        id: main_row
        objectName: "main_row"
        x: page.margin
        y: page.main_y
        width: page.content_width
        height: page.main_height

        // ---- the folders card ----
        Rectangle {
            id: folders_card
            objectName: "folders_card"
            width: 210
            height: main_row.height
            radius: 14
            color: Theme.white
            border.width: 1
            border.color: Theme.frame

            Item {
                id: folder_header
                objectName: "folder_header"
                x: 10
                y: 10
                width: 190
                height: Math.max(folder_caption.implicitHeight, folder_clear.implicitHeight)

                Text {
                    id: folder_caption
                    objectName: "folder_caption"
                    width: implicitWidth
                    height: folder_header.height
                    text: "資料夾"
                    textFormat: Text.PlainText
                    verticalAlignment: Text.AlignVCenter
                    font.family: Theme.font_family
                    font.pixelSize: 11
                    font.weight: Font.Bold
                    color: Theme.secondary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                Text {
                    id: folder_clear
                    objectName: "folder_clear"
                    x: 190 - width
                    width: implicitWidth
                    height: folder_header.height
                    text: "清除"
                    textFormat: Text.PlainText
                    verticalAlignment: Text.AlignVCenter
                    font.family: Theme.font_family
                    font.pixelSize: 10
                    color: Theme.accent
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text

                    MouseArea {
                        objectName: "folder_clear_touch"
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: page.root.filter_folder("")
                    }
                }
            }

            Text {
                id: folder_title
                objectName: "folder_title"
                x: 10
                y: folder_header.y + folder_header.height + 6
                width: 190
                text: page.root.folder_title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.family: Theme.font_family
                font.pixelSize: 9
                color: Theme.muted
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Flickable {
                id: folder_list
                objectName: "folder_list"
                x: 10
                y: folder_title.y + folder_title.implicitHeight + 6
                width: 190
                height: Math.max(folders_card.height - 10 - y, 50)
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                readonly property int rows: folder_rows.count
                contentWidth: 190
                contentHeight: Math.max(height, rows > 0 ? 27 * rows - 1 : 0)

                ScrollBar.vertical: ScrollBar {
                    objectName: "folder_scroll"
                    policy: folder_list.contentHeight > folder_list.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                }

                // Rows 26 px high and 1 px apart, row i at 27 × i.
                Item {
                    id: folder_column
                    objectName: "folder_column"
                    width: folder_list.contentWidth
                    height: folder_list.contentHeight

                    Repeater {
                        id: folder_rows
                        objectName: "folder_rows"
                        model: page.root.folder_rows
                        delegate: FolderListItem {
                            y: 27 * index
                            width: folder_column.width
                            root: page.root
                            row_index: index
                            count_text: model.count
                            label: model.label
                            path: model.path
                            has_children: model.has_children
                            is_parent: model.is_parent
                        }
                    }
                }
            }
        }

        // ---- the file list card ----
        Item {
            id: file_card
            objectName: "file_card"
            x: 220
            width: Math.max(main_row.width - 486, 50, list_header.minimum_width)
            height: main_row.height

            Rectangle {
                anchors.fill: parent
                radius: 14
                color: Theme.white
            }

            // The header's top corners follow the card's; its lower half squares the bottom ones.
            Item {
                id: list_header
                objectName: "list_header"
                width: file_card.width
                height: 40

                readonly property real minimum_width: result_count.implicitWidth + selection_summary.implicitWidth
                                                      + select_all_button.implicitWidth
                                                      + clear_button.implicitWidth + 56

                Rectangle {
                    width: parent.width
                    height: 40
                    radius: 14
                    color: Theme.background
                }
                Rectangle {
                    y: 20
                    width: parent.width
                    height: 20
                    color: Theme.background
                }

                Text {
                    id: result_count
                    objectName: "result_count"
                    x: 12
                    width: implicitWidth
                    height: 40
                    text: "可救援的檔案  " + page.root.result_count_text
                    textFormat: Text.PlainText
                    verticalAlignment: Text.AlignVCenter
                    font.family: Theme.font_family
                    font.pixelSize: 12
                    font.weight: Font.Bold
                    color: Theme.text
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                Text {
                    id: selection_summary
                    objectName: "selection_summary"
                    x: select_all_button.x - 8 - width
                    width: implicitWidth
                    height: 40
                    text: "已選取 " + page.root.selected_count_text + " 個 · " + page.root.selected_size_text
                    textFormat: Text.PlainText
                    verticalAlignment: Text.AlignVCenter
                    font.family: Theme.font_family
                    font.pixelSize: 11
                    color: Theme.secondary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                IconButton {
                    id: select_all_button
                    objectName: "select_all_button"
                    x: clear_button.x - 8 - width
                    y: 3
                    width: implicitWidth
                    text: "全選全部"
                    onClicked: page.root.select_all()
                }

                IconButton {
                    id: clear_button
                    objectName: "clear_button"
                    x: list_header.width - 12 - width
                    y: 3
                    width: implicitWidth
                    text: "清除"
                    onClicked: page.root.clear_selection()
                }

                Rectangle {
                    objectName: "list_divider"
                    y: 39
                    width: parent.width
                    height: 1
                    color: Theme.frame
                }
            }

            // The list: its own viewport, so that rows stand exactly 44 px apart however far down it goes.
            RowViewport {
                id: file_list
                objectName: "file_list"
                y: 40
                width: file_card.width
                height: Math.max(file_card.height - 40, 50)
                clip: true
                model: page.root.file_rows
                row_height: 44
                empty_record: ({directory: "", icon: "", modified: "", name: "", size: "", confidence: 0, id: 0,
                                carved: false, deleted: false, checked: false, reused: 0})
                Accessible.role: Accessible.List
                Accessible.name: "可救援的檔案"

                // Rows are made once per slot and fed again as the view moves: this counts the makings.
                property int rows_made: 0

                Item {
                    id: strip
                    objectName: "file_strip"
                    y: file_list.strip_y
                    width: file_list.width
                    height: file_list.slot_count * file_list.row_height

                    Repeater {
                        id: file_rows
                        objectName: "file_rows"
                        model: file_list.rows
                        onItemAdded: file_list.rows_made += 1
                        delegate: FileListItem {
                            width: file_list.width
                            y: (model.row - file_list.first_row) * file_list.row_height
                            visible: model.row >= 0
                            row_index: model.row
                            name: model.name
                            directory: model.directory
                            icon: model.icon
                            modified: model.modified
                            size_text: model.size
                            confidence: model.confidence
                            file_id: model.id
                            carved: model.carved
                            deleted: model.deleted
                            reused: model.reused
                            checked: model.checked
                            is_current: page.root.detail_file_id === model.id
                            onRow_clicked: page.root.show_file_details(file_id)
                            onCheck_clicked: page.root.toggle_file(file_id)
                            onHex_clicked: page.root.show_hex(file_id)
                        }
                    }
                }
            }

            ScrollBar {
                id: file_scroll
                objectName: "file_scroll"
                orientation: Qt.Vertical
                x: file_card.width - width
                y: file_list.y
                height: file_list.height
                size: file_list.content_height > 0 ? Math.min(file_list.height / file_list.content_height, 1) : 1
                policy: size < 1 ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                // Clear of the card's rounded corner at the bottom.
                bottomPadding: 12
                onPositionChanged: if (pressed) file_list.position = position * file_list.content_height
                Binding on position {
                    when: !file_scroll.pressed
                    value: file_list.content_height > 0 ? file_list.position / file_list.content_height : 0
                }
            }

            // The clip is square: rows reaching the bottom corners are covered outside the card's rounding.
            Repeater {
                model: 2
                delegate: Shape {
                    objectName: "list_corner"
                    x: index === 0 ? 0 : file_card.width - 14
                    y: file_card.height - 14
                    width: 14
                    height: 14
                    antialiasing: true
                    ShapePath {
                        strokeWidth: -1
                        strokeColor: Theme.transparent
                        fillColor: Theme.background
                        // The corner's square less the quarter circle of radius 14 that the card keeps.
                        PathSvg {
                            path: index === 0 ? "M 0 0 A 14 14 0 0 0 14 14 L 0 14 Z"
                                              : "M 14 0 A 14 14 0 0 1 0 14 L 14 14 Z"
                        }
                    }
                }
            }

            // The card's frame over what it holds, the header's fill included.
            Rectangle {
                anchors.fill: parent
                radius: 14
                color: Theme.transparent
                border.width: 1
                border.color: Theme.frame
            }
        }

        // ---- the right column ----
        Item {
            id: right_column
            objectName: "right_column"
            x: file_card.x + file_card.width + 10
            width: 256
            height: main_row.height

            // While a restore runs, its card stretches too: the height beyond both cards' own is shared
            // between them, and the restore card's half goes to the progress bar.
            readonly property real spare: height - 10 - info_card.natural - restore_card.natural
            readonly property real bar_extra: restore_card.bar_shown ? Math.max(spare, 0) / 2 : 0

            Rectangle {
                id: info_card
                objectName: "info_card"
                width: 256
                height: Math.max(right_column.height - 10 - restore_card.height, 0)
                radius: 14
                color: Theme.white
                border.width: 1
                border.color: Theme.frame

                // Title, hint box, the details while a file is shown, the filler, the hex viewer button.
                readonly property real natural: 24 + info_title.implicitHeight + 110 + 34 + 27
                                                + (details_slot.active ? details_slot.height + 9 : 0)

                Text {
                    id: info_title
                    objectName: "info_title"
                    x: 12
                    y: 12
                    width: 232
                    text: "檔案資訊"
                    textFormat: Text.PlainText
                    font.family: Theme.font_family
                    font.pixelSize: 11
                    font.weight: Font.Bold
                    color: Theme.secondary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                Rectangle {
                    id: hint_box
                    objectName: "hint_box"
                    x: 12
                    y: info_title.y + info_title.implicitHeight + 9
                    width: 232
                    height: 110
                    radius: 10
                    color: Theme.background
                    border.width: 0

                    readonly property real block_top: (110 - 30 - 5 - hint_text.implicitHeight) / 2

                    Icon {
                        id: hint_icon
                        objectName: "hint_icon"
                        y: hint_box.block_top
                        width: 232
                        height: 30
                        glyph_x: Math.max(232 - size, 0) / 2
                        size: 30
                        name: page.root.has_file_details ? page.root.detail_category : "file"
                        colour: page.root.has_file_details ? Theme.accent : Theme.muted
                    }

                    Text {
                        id: hint_text
                        objectName: "hint_text"
                        y: hint_box.block_top + 35
                        width: 232
                        text: page.root.has_file_details ? "點下方按鈕檢視實際磁區內容" : "從清單選擇檔案"
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignHCenter
                        font.family: Theme.font_family
                        font.pixelSize: 10
                        color: Theme.muted
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }

                Loader {
                    id: details_slot
                    objectName: "details_slot"
                    x: 12
                    y: hint_box.y + 110 + 9
                    width: 232
                    height: item ? item.implicitHeight : 0
                    active: page.root.has_file_details
                    visible: active
                    sourceComponent: FileDetailsPanel { objectName: "file_details"; root: page.root }
                }

                IconButton {
                    id: hex_button
                    objectName: "hex_button"
                    x: 12
                    y: info_card.height - 12 - 34
                    width: 232
                    icon: "code"
                    text: "開啟 Hex 檢視器"
                    onClicked: page.root.show_hex(page.root.detail_file_id)
                }
            }

            Rectangle {
                id: restore_card
                objectName: "restore_card"
                y: right_column.height - height
                width: 256
                height: natural + right_column.bar_extra
                radius: 14
                color: Theme.white
                border.width: 1
                border.color: Theme.frame

                readonly property bool bar_shown: bar_slot.active
                // Title, destination row, the notes that are there, the restore button; 8 px between them.
                readonly property real natural: 24 + restore_title.implicitHeight + 8 + 34 + 8 + 38
                                                + (verdict_slot.active ? verdict_slot.natural + 8 : 0)
                                                + (bar_slot.active ? bar_slot.natural + 8 : 0)
                                                + (summary_slot.active ? summary_slot.natural + 8 : 0)

                Text {
                    id: restore_title
                    objectName: "restore_title"
                    x: 12
                    y: 12
                    width: 232
                    text: "還原"
                    textFormat: Text.PlainText
                    font.family: Theme.font_family
                    font.pixelSize: 11
                    font.weight: Font.Bold
                    color: Theme.secondary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                Item {
                    id: destination_row
                    objectName: "destination_row"
                    x: 12
                    y: restore_title.y + restore_title.implicitHeight + 8
                    width: 232
                    height: 34

                    Rectangle {
                        objectName: "path_box"
                        width: Math.max(232 - 6 - browse_button.width, 0)
                        height: 30
                        radius: 7
                        color: Theme.background
                        border.width: 0

                        Text {
                            objectName: "dest_path"
                            x: 8
                            width: Math.max(parent.width - 16, 0)
                            height: 30
                            text: page.root.dest_path
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            verticalAlignment: Text.AlignVCenter
                            font.family: Theme.font_family
                            font.pixelSize: 10
                            color: Theme.secondary
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }

                    IconButton {
                        id: browse_button
                        objectName: "browse_button"
                        x: 232 - width
                        width: implicitWidth
                        text: "瀏覽"
                        onClicked: page.root.choose_destination()
                    }
                }

                Loader {
                    id: verdict_slot
                    objectName: "verdict_slot"
                    readonly property real natural: item ? item.implicitHeight : 0
                    x: 12
                    y: destination_row.y + 34 + 8
                    width: 232
                    height: natural
                    active: page.root.dest_check_text !== ""
                    visible: active
                    sourceComponent: DestinationVerdictNote { objectName: "verdict_note"; root: page.root }
                }

                Loader {
                    id: bar_slot
                    objectName: "bar_slot"
                    readonly property real natural: item ? item.implicitHeight : 0
                    x: 12
                    y: verdict_slot.y + (verdict_slot.active ? verdict_slot.height + 8 : 0)
                    width: 232
                    height: natural + right_column.bar_extra
                    active: page.root.restoring
                    visible: active
                    sourceComponent: RestoreProgressBar { objectName: "restore_bar"; root: page.root }
                }

                Loader {
                    id: summary_slot
                    objectName: "summary_slot"
                    readonly property real natural: item ? item.implicitHeight : 0
                    x: 12
                    y: bar_slot.y + (bar_slot.active ? bar_slot.height + 8 : 0)
                    width: 232
                    height: natural
                    active: page.root.restore_summary !== ""
                    visible: active
                    sourceComponent: RestoreResultNote { objectName: "summary_note"; root: page.root }
                }

                TextButton {
                    id: restore_button
                    objectName: "restore_button"
                    x: 12
                    y: summary_slot.y + (summary_slot.active ? summary_slot.height + 8 : 0)
                    width: Math.max(232, implicitWidth)
                    text: page.root.restoring ? "還原中…" : "開始還原"
                    enabled: !page.root.restoring && page.root.dest_safe
                    onClicked: page.root.start_restore()
                }
            }
        }
    }
}
