import QtQuick
import QtQuick.Window
import QtTest
import "qrc:/velmora/desktop/ui"

// The results page's parts on their own: the file row (its columns, check box, badges, confidence pill,
// tint and which click raises what), the folder row, the details panel, the three restore notes and the
// scanning bar's texts, each over a stand-in window that records the callbacks it is given.
TestCase {
    id: test
    name: "ResultRows"
    when: windowShown

    Window {
        id: stage
        width: 900
        height: 400
        visible: true
        color: "white"
    }

    // What the parts read of the window and the callbacks they raise.
    QtObject {
        id: fake_root
        property string dest_check_text: ""
        property bool dest_safe: false
        property bool dest_checking: false
        property bool restoring: false
        property real restore_percent: 0
        property string restore_status: ""
        property string restore_summary: ""
        property string detail_name: ""
        property string detail_path: ""
        property string detail_size: ""
        property string detail_confidence: ""
        property string detail_location: ""
        property string detail_reused: ""
        property string scan_phase: ""
        property real scan_percent: 0
        property bool scan_paused: false
        property string found_text: ""
        property string remaining_text: ""
        signal open_folder(string path)
        signal filter_folder(string path)
        signal toggle_pause()
        signal stop_scan()
    }

    Component { id: file_row; FileListItem {} }
    Component { id: folder_row; FolderListItem {} }
    Component { id: details; FileDetailsPanel {} }
    Component { id: verdict; DestinationVerdictNote {} }
    Component { id: progress; RestoreProgressBar {} }
    Component { id: summary; RestoreResultNote {} }
    Component { id: scanning_bar; ScanningBar {} }
    SignalSpy { id: opened; target: fake_root; signalName: "open_folder" }
    SignalSpy { id: filtered; target: fake_root; signalName: "filter_folder" }

    function make(component, props) {
        return createTemporaryObject(component, stage.contentItem, props)
    }
    function near(actual, expected, what) {
        const ok = Math.abs(actual.r - expected.r) <= 2 / 255 && Math.abs(actual.g - expected.g) <= 2 / 255
                   && Math.abs(actual.b - expected.b) <= 2 / 255
        verify(ok, what + ": " + actual + " is not " + expected)
    }
    function same_colour(actual, expected, what) {
        verify(Qt.colorEqual(actual, expected), what + ": " + actual + " is not " + expected)
    }
    function x_of(item) { return item.mapToItem(null, 0, 0).x }

    // ---- the file row ----

    function a_file(props) {
        const base = {x: 0, y: 10, width: 800, row_index: 7, name: "生日.jpg", directory: "照片\\家人",
                      icon: "image", modified: "2023/11/14 22:13", size_text: "7.9 KB", confidence: 90,
                      file_id: 21, carved: false, deleted: false, checked: false}
        for (const k in props)
            base[k] = props[k]
        return make(file_row, base)
    }

    function test_file_row_columns() {
        const row = a_file({})
        compare(row.height, 44)
        // In 800 px: 10 px in, then 24, 20, the name's 422, 72, 108, 46 and 40, 8 px apart.
        const at = name => x_of(findChild(row, name))
        compare(at("check_cell"), 10)
        compare(at("type_icon"), 42)
        compare(at("name_column"), 70)
        compare(findChild(row, "name_column").width, 422)
        compare(at("size"), 500)
        compare(at("modified"), 580)
        compare(at("confidence_cell"), 696)
        compare(at("hex_cell"), 750)
        compare(findChild(row, "check_box").mapToItem(row, 0, 0).y, 14.5)
        compare(findChild(row, "type_icon").glyph_y, 14.5)
        compare(findChild(row, "pill").mapToItem(row, 0, 0).y, 13.5)
        compare(findChild(row, "divider").y, 43)
        near(Pixels.pixel(row, 400, 43), Theme.frame, "divider")
        // The name over the folder, the two lines centred as one block 1 px apart.
        const name = findChild(row, "name"), folder = findChild(row, "folder")
        const block = name.height + 1 + folder.implicitHeight
        compare(name.parent.y, (44 - block) / 2)
        compare(folder.y, name.parent.y + name.height + 1)
        compare(findChild(row, "size").horizontalAlignment, Text.AlignRight)
        compare(findChild(row, "modified").text, "2023/11/14 22:13")
        // However narrow, only the name gives way.
        row.width = 500
        compare(findChild(row, "name_column").width, 122)
        compare(at("hex_cell"), 450)
        compare(Pixels.accessible_nodes(row), [[Accessible.StaticText, "生日.jpg"],
                                               [Accessible.StaticText, "照片\\家人"],
                                               [Accessible.StaticText, "7.9 KB"],
                                               [Accessible.StaticText, "2023/11/14 22:13"],
                                               [Accessible.StaticText, "90%"],
                                               [Accessible.StaticText, "Hex"]])
    }

    function test_confidence_pill_data() {
        return [
            {tag: "100", confidence: 100, fill: Theme.good_fill, text: Theme.good},
            {tag: "85", confidence: 85, fill: Theme.good_fill, text: Theme.good},
            {tag: "84", confidence: 84, fill: Theme.warning_fill, text: Theme.warning},
            {tag: "50", confidence: 50, fill: Theme.warning_fill, text: Theme.warning},
            {tag: "49", confidence: 49, fill: Theme.critical_fill, text: Theme.critical},
            {tag: "0", confidence: 0, fill: Theme.critical_fill, text: Theme.critical},
        ]
    }

    function test_confidence_pill(data) {
        const row = a_file({confidence: data.confidence})
        const pill = findChild(row, "pill"), label = findChild(row, "confidence")
        compare(label.text, data.confidence + "%")
        same_colour(pill.color, data.fill, "pill")
        same_colour(label.color, data.text, "pill text")
        near(Pixels.pixel(pill, 3, 8), data.fill, "drawn pill")
    }

    function test_badges_and_icon() {
        // Deleted and carved: both badges at the line's end, "已刪除" first, 5 px apart; a red icon.
        const both = a_file({deleted: true, carved: true})
        const deleted = findChild(both, "deleted_badge"), carved = findChild(both, "carved_badge")
        compare(deleted.item.text, "已刪除")
        same_colour(deleted.item.text_colour, Theme.critical, "deleted badge text")
        same_colour(deleted.item.background, Theme.critical_fill, "deleted badge")
        compare(carved.item.text, "雕刻")
        same_colour(carved.item.text_colour, Theme.carved, "carved badge text")
        same_colour(carved.item.background, Theme.carved_fill, "carved badge")
        compare(carved.x, deleted.x + deleted.width + 5)
        compare(carved.x + carved.width, 422)
        compare(deleted.y, 0)
        compare(findChild(both, "name").width, deleted.x - 5)
        same_colour(findChild(both, "type_icon").colour, Theme.critical, "deleted file's icon")
        compare(Pixels.accessible_nodes(findChild(both, "name_column")).map(n => n[1]),
                ["生日.jpg", "已刪除", "雕刻", "照片\\家人"])
        // Neither: no badge, the name has the whole line; the icon in the secondary colour.
        const plain = a_file({y: 60})
        compare(findChild(plain, "deleted_badge").item, null)
        compare(findChild(plain, "carved_badge").item, null)
        compare(findChild(plain, "name").width, 422)
        same_colour(findChild(plain, "type_icon").colour, Theme.secondary, "icon")
        // The badges come and go with the record.
        plain.carved = true
        compare(findChild(plain, "carved_badge").item.text, "雕刻")
        compare(findChild(plain, "carved_badge").x + findChild(plain, "carved_badge").width, 422)
        plain.carved = false
        compare(findChild(plain, "carved_badge").item, null)
    }

    function test_check_box_tint_and_clicks() {
        const row = a_file({})
        const box = findChild(row, "check_box"), mark = findChild(row, "check_mark")
        near(Pixels.pixel(box, 7, 2), Theme.white, "unchecked box")
        same_colour(box.border.color, Theme.muted, "unchecked border")
        compare(mark.visible, false)
        row.checked = true
        near(Pixels.pixel(box, 1, 7), Theme.accent, "checked box")
        compare(mark.visible, true)
        compare(mark.name, "check")
        compare(mark.size, 11)
        compare(mark.stroke_width, 1.6)
        compare(Qt.point(mark.x, mark.y), Qt.point(2, 2))

        // Each click raises only its own event.
        const events = []
        row.row_clicked.connect(() => events.push("row"))
        row.check_clicked.connect(() => events.push("check"))
        row.hex_clicked.connect(() => events.push("hex"))
        mouseClick(row, 17, 22)
        mouseClick(row, 770, 22)
        for (const x of [52, 120, 530, 640, 719, 5, 795])
            mouseClick(row, x, 22)
        compare(events, ["check", "hex", "row", "row", "row", "row", "row", "row", "row"])

        // Under the pointer a row turns pale; the current row stays its own tint.
        mouseMove(row, 300, 30)
        tryVerify(() => row.hovered)
        near(Pixels.pixel(row, 300, 40), Theme.pale, "hovered row")
        row.is_current = true
        near(Pixels.pixel(row, 300, 40), Theme.pale_accent, "current row under the pointer")
        mouseMove(stage.contentItem, 850, 380)
        tryVerify(() => !row.hovered)
        near(Pixels.pixel(row, 300, 40), Theme.pale_accent, "current row")
        row.is_current = false
        near(Pixels.pixel(row, 300, 40), Theme.white, "a row at rest")
        // "Hex" darkens under the pointer.
        mouseMove(row, 770, 22)
        tryVerify(() => Qt.colorEqual(findChild(row, "hex").color, Theme.accent_pressed))
    }

    function test_a_row_without_record_and_a_name_that_looks_like_markup() {
        const empty = a_file({name: "", directory: "", icon: "", modified: "", size_text: "", confidence: 0,
                              file_id: 0})
        compare(findChild(empty, "type_icon").shown, false)
        compare(findChild(empty, "confidence").text, "0%")
        same_colour(findChild(empty, "pill").color, Theme.critical_fill, "empty pill")
        compare(findChild(empty, "deleted_badge").item, null)
        // A name from the disk is text, never markup.
        const odd = a_file({y: 60, name: "<b>x</b>.txt", directory: "<img src=a.png>"})
        compare(findChild(odd, "name").textFormat, Text.PlainText)
        compare(findChild(odd, "folder").textFormat, Text.PlainText)
        compare(findChild(odd, "name").text, "<b>x</b>.txt")
        const plain_width = findChild(odd, "name").implicitWidth
        odd.name = "x.txt"
        verify(plain_width > findChild(odd, "name").implicitWidth)
    }

    // ---- the folder row ----

    function test_folder_rows_open_filter_and_look() {
        opened.clear()
        filtered.clear()
        const up = make(folder_row, {root: fake_root, width: 190, label: "上一層", count_text: "", path: "照片",
                                     is_parent: true})
        compare(up.height, 26)
        compare(findChild(up, "icon").name, "up")
        same_colour(findChild(up, "icon").colour, Theme.muted, "up icon")
        compare(findChild(up, "icon").glyph_y, 6.5)
        mouseClick(up)
        compare(opened.count, 1)
        compare(opened.signalArguments[0][0], "照片")

        const parent_folder = make(folder_row, {root: fake_root, y: 27, width: 190, label: "照片",
                                                count_text: "5", path: "照片", has_children: true})
        compare(findChild(parent_folder, "icon").name, "folder")
        same_colour(findChild(parent_folder, "icon").colour, Theme.accent, "folder icon")
        mouseClick(parent_folder)
        compare(opened.count, 2)
        compare(filtered.count, 0)

        const leaf = make(folder_row, {root: fake_root, y: 54, width: 190,
                                       label: "一個名字很長很長很長很長很長很長很長很長的資料夾",
                                       count_text: "1,234", path: "照片\\家人"})
        mouseClick(leaf)
        compare(opened.count, 2)
        compare(filtered.count, 1)
        compare(filtered.signalArguments[0][0], "照片\\家人")
        // A long name is cut; the count keeps its whole width at the right, 4 px in.
        const label = findChild(leaf, "label"), count = findChild(leaf, "count")
        verify(label.truncated)
        compare(count.width, count.implicitWidth)
        compare(count.x + count.width, 186)
        compare(label.x, 24)
        compare(label.x + label.width + 5, count.x)
        // An empty record filters by the empty path: the end of any folder filter.
        const empty = make(folder_row, {root: fake_root, y: 81, width: 190})
        compare(findChild(empty, "icon").name, "folder")
        mouseClick(empty)
        compare(filtered.count, 2)
        compare(filtered.signalArguments[1][0], "")
        // Pale only under the pointer, with its 6 px corners (a row the clicks above never pressed: a press
        // without a move before it leaves the toolkit's hover behind).
        const calm = make(folder_row, {root: fake_root, y: 120, width: 190, label: "家人", count_text: "2"})
        near(Pixels.pixel(calm, 100, 13), Theme.white, "a folder row at rest")
        mouseMove(calm, 100, 13)
        tryVerify(() => calm.hovered)
        near(Pixels.pixel(calm, 100, 13), Theme.pale, "a folder row under the pointer")
        compare(calm.radius, 6)
        mouseMove(stage.contentItem, 850, 380)
        tryVerify(() => !calm.hovered)
        compare(Pixels.accessible_nodes(leaf), [[Accessible.StaticText, label.text], [Accessible.StaticText, "1,234"]])
    }

    // ---- the details panel ----

    function test_details_panel() {
        fake_root.detail_name = "生日.jpg"
        fake_root.detail_path = "照片\\家人\\生日.jpg"
        fake_root.detail_size = "7.9 KB"
        fake_root.detail_confidence = "0%"
        fake_root.detail_location = "常駐於 MFT 記錄內"
        const panel = make(details, {root: fake_root, x: 12, width: 232})
        const value = name => findChild(panel, name)
        compare(value("detail_name").text, "生日.jpg")
        same_colour(value("detail_confidence").color, Theme.good, "repairability, whatever its value")
        compare(value("detail_confidence").font.weight, Font.Bold)
        const short_height = panel.implicitHeight
        // Groups 7 px apart, caption 1 px over value.
        compare(findChild(panel, "path_group").y, findChild(panel, "name_group").height + 7)
        // The size and the repairability share 232 px, 10 px apart, each its natural width and half the rest.
        const size_column = findChild(panel, "size_column"), confidence_column = findChild(panel, "confidence_column")
        compare(size_column.width + 10 + confidence_column.width, 232)
        compare(size_column.width - size_column.natural, confidence_column.width - confidence_column.natural)
        // A long name and path wrap and push what follows down; the panel asks for more.
        fake_root.detail_name = "a very long file name that cannot fit on one line of the panel at all.jpg"
        fake_root.detail_path = "照片\\家人\\" + "很長的資料夾名稱".repeat(6) + "\\生日.jpg"
        verify(value("detail_name").lineCount > 1)
        verify(value("detail_path").lineCount > 1)
        verify(panel.implicitHeight > short_height)
        compare(findChild(panel, "location_group").y + findChild(panel, "location_group").height, panel.implicitHeight)
        compare(Pixels.accessible_nodes(panel).map(n => n[1]),
                ["檔名", fake_root.detail_name, "完整路徑", fake_root.detail_path, "大小", "7.9 KB", "可修復率", "0%",
                 "磁碟位置", "常駐於 MFT 記錄內"])
        // A deleted file whose space a later file took: one more group, 7 px below, the panel that much higher.
        fake_root.detail_reused = "磁碟空間已有 40% 被其他檔案重新使用，這部分內容已被覆寫"
        const reused = findChild(panel, "reused_group")
        tryVerify(() => reused.status === Loader.Ready)
        compare(reused.y, findChild(panel, "location_group").y + findChild(panel, "location_group").height + 7)
        compare(reused.y + reused.height, panel.implicitHeight)
        same_colour(value("detail_reused").color, Theme.critical, "overwritten space")
        compare(Pixels.accessible_nodes(panel).slice(-2).map(n => n[1]), ["空間狀態", fake_root.detail_reused])
        fake_root.detail_reused = ""
        verify(!reused.active)
        compare(findChild(panel, "location_group").y + findChild(panel, "location_group").height, panel.implicitHeight)
    }

    // ---- the restore notes ----

    function test_verdict_note() {
        fake_root.dest_safe = true
        fake_root.dest_check_text = "目的地安全：E:\\ 與來源磁碟無重疊，可用空間 216.0 GB。"
        const note = make(verdict, {root: fake_root, x: 12, width: 232})
        const text = findChild(note, "verdict")
        same_colour(note.color, Theme.good_fill, "safe note")
        same_colour(text.color, Theme.safe_text, "safe text")
        compare(Qt.point(text.x, text.y), Qt.point(8, 8))
        compare(text.width, 216)
        compare(note.implicitHeight, text.implicitHeight + 16)
        compare(note.radius, 7)
        const one = note.implicitHeight
        // The other outcome turns both colours at once; more lines make a taller note.
        fake_root.dest_safe = false
        same_colour(note.color, Theme.critical_fill, "refused note")
        same_colour(text.color, Theme.unsafe_text, "refused text")
        fake_root.dest_check_text = "目的地位於來源磁碟上。\n注意：第一個警告\n注意：第二個警告"
        compare(text.lineCount, 3)
        verify(note.implicitHeight > one)
        compare(note.implicitHeight, text.implicitHeight + 16)
        // While the check is being made the note is neither verdict.
        fake_root.dest_checking = true
        fake_root.dest_check_text = "正在檢查目的地…"
        same_colour(note.color, Theme.pale, "checking note")
        same_colour(text.color, Theme.secondary, "checking text")
        fake_root.dest_checking = false
        same_colour(note.color, Theme.critical_fill, "refused note again")
        // Without the window it keeps the refused colours and shows nothing.
        const orphan = make(verdict, {y: 200, width: 232})
        same_colour(orphan.color, Theme.critical_fill, "a note without its window")
        compare(findChild(orphan, "verdict").text, "")
    }

    function test_progress_bar_and_summary_data() {
        return [{tag: "0", percent: 0, fill: 0}, {tag: "37.5", percent: 37.5, fill: 87},
                {tag: "50", percent: 50, fill: 116}, {tag: "100", percent: 100, fill: 232}]
    }

    function test_progress_bar_and_summary(data) {
        fake_root.restore_percent = data.percent
        fake_root.restore_status = "還原 $LogFile (2/2)"
        const bar = make(progress, {root: fake_root, x: 12, width: 232})
        compare(findChild(bar, "fill").width, data.fill)
        compare(findChild(bar, "track").width, 232)
        compare(findChild(bar, "track").height, 6)
        compare(findChild(bar, "status").y, 10)
        compare(bar.implicitHeight, findChild(bar, "status").implicitHeight + 10)
        fake_root.restore_status = "還原 " + "很長的檔名".repeat(20) + ".jpg (1/2)"
        verify(findChild(bar, "status").truncated)
        compare(findChild(bar, "status").lineCount, 1)

        fake_root.restore_summary = "成功 1 · 部分 0 · 失敗 0 · 跳過 0"
        const note = make(summary, {root: fake_root, x: 12, y: 60, width: 232})
        compare(note.text, "成功 1 · 部分 0 · 失敗 0 · 跳過 0")
        same_colour(note.color, Theme.secondary, "summary")
        compare(note.font.pixelSize, 10)
    }

    // ---- the scanning bar ----

    function test_scanning_bar_percent_data() {
        return [{tag: "0", percent: 0, text: "0"}, {tag: "100", percent: 100, text: "100"},
                {tag: "37.25", percent: 37.25, text: "37.3"}, {tag: "12.34", percent: 12.34, text: "12.3"},
                {tag: "40", percent: 40, text: "40"}]
    }

    function test_scanning_bar_percent(data) {
        fake_root.scan_phase = "深層掃描 — 比對檔案特徵"
        fake_root.scan_percent = data.percent
        const bar = make(scanning_bar, {root: fake_root, width: 872})
        compare(findChild(bar, "phase").text, "深層掃描 — 比對檔案特徵 " + data.text + "%")
        const track = findChild(bar, "track")
        tryCompare(findChild(bar, "fill"), "width", track.width * data.percent / 100)
    }

    function test_scanning_bar_texts_and_buttons() {
        fake_root.found_text = ""
        fake_root.remaining_text = ""
        fake_root.scan_paused = false
        const bar = make(scanning_bar, {root: fake_root, width: 872})
        compare(findChild(bar, "counts").text, "已找到 　剩餘 ")
        fake_root.found_text = "1,234"
        fake_root.remaining_text = "00:01:05"
        compare(findChild(bar, "counts").text, "已找到 1,234　剩餘 00:01:05")
        compare(bar.height, 44)
        same_colour(bar.color, Theme.pale_accent, "bar")
        same_colour(bar.border.color, Theme.scanning_frame, "bar frame")
        compare(findChild(bar, "busy").Accessible.role, Accessible.ProgressBar)
        compare(Qt.rect(findChild(bar, "busy").x, findChild(bar, "busy").y, 15, 15), Qt.rect(12, 14.5, 15, 15))
        const pause = findChild(bar, "pause_button")
        fake_root.scan_paused = true
        compare(pause.icon, "play")
        compare(pause.text, "繼續")
        fake_root.scan_paused = false
        compare(pause.icon, "pause")
        compare(pause.text, "暫停")
        const toggles = []
        fake_root.toggle_pause.connect(() => toggles.push("pause"))
        fake_root.stop_scan.connect(() => toggles.push("stop"))
        mouseClick(pause)
        mouseClick(findChild(bar, "stop_button"))
        compare(toggles, ["pause", "stop"])
        // Long labels take the track's width first.
        fake_root.scan_phase = "很長的階段名稱".repeat(12)
        compare(findChild(bar, "track").width, 0)
        compare(findChild(bar, "stop_button").width, findChild(bar, "stop_button").implicitWidth)
    }
}
