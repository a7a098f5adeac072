import QtQuick
import QtQuick.Window
import QtTest
import "qrc:/velmora/desktop/ui"

// The results page over the real desktop, after a quick-then-deep scan of the demo volume C: (the table's
// records and the carved ones): the toolbar's filters, sort orders and search, the folder list, the
// selection and its summary, the details of a table record and of a carved one, and the restore card
// followed through a real restore into E:, driven with the pointer and the keyboard as a person would.
TestCase {
    id: test
    name: "ResultsPage"
    when: windowShown

    property var win: null

    function initTestCase() {
        win = Qt.createComponent("qrc:/velmora/desktop/ui/MainWindow.qml").createObject(null)
        verify(win !== null)
        verify(Program.start(win))
        win.visible = true
        win.select_source("volume:C:")
        win.scan_mode = 2
        win.begin_scan()
        tryCompare(win, "scan_finished", true, 60000)
        settle()
        compare(win.current_page, 2)
        // The volume's files and what the deep pass carved: more rows than the list shows at once.
        verify(win.file_rows.count > 25, "found " + win.file_rows.count)
    }

    function cleanupTestCase() {
        Program.finish(win)
        win = null
        verify(Program.demo_disk_unchanged(), "the scanned disk changed")
    }

    // Every test starts from the whole view, unfiltered, nothing checked, the list at its top.
    function init() {
        win.side_panel = 0
        win.search_text = ""
        win.type_filter = 0
        win.sort_order = 0
        win.deleted_only = false
        win.apply_filters()
        win.open_folder("")
        win.filter_folder("")
        win.clear_selection()
        settle()
        list().position = 0
        Program.take_toasts()
    }

    // ---- helpers ----
    function settle() {
        tryVerify(() => Program.settled(), 30000, "the view was not answered")
        wait(0)
    }
    function page() { return findChild(win.contentItem, "results_page") }
    function item(name) {
        const found = findChild(page(), name)
        verify(found !== null, name)
        return found
    }
    function list() { return item("file_list") }
    // The rows in view, top to bottom.
    function rows() {
        const repeater = item("file_rows")
        const out = []
        for (let i = 0; i < repeater.count; ++i) {
            const row = repeater.itemAt(i)
            if (row.visible && row.row_index >= 0)
                out.push(row)
        }
        return out.sort((a, b) => a.row_index - b.row_index)
    }
    function names() { return rows().map(r => r.name) }
    // Every record of the view, in view order.
    function records() {
        const out = []
        for (let i = 0; i < win.file_rows.count; ++i)
            out.push(win.file_rows.get(i))
        return out
    }
    // Scrolls the list to the row of the file named `name` and gives its row.
    function row_of(name) {
        const all = records()
        const at = all.findIndex(r => r.name === name)
        verify(at >= 0, name + " is not listed")
        list().show_row(at)
        const row = rows().find(r => r.row_index === at)
        verify(row !== undefined, name + " is not in view")
        return row
    }
    function folder_row(label) {
        const repeater = item("folder_rows")
        for (let i = 0; i < repeater.count; ++i)
            if (repeater.itemAt(i).label === label)
                return repeater.itemAt(i)
        fail("no folder row " + label)
    }
    function same_colour(actual, expected, what) {
        verify(Qt.colorEqual(actual, expected), what + ": " + actual + " is not " + expected)
    }
    function near(actual, expected, what) {
        const ok = Math.abs(actual.r - expected.r) * 255 <= 2 && Math.abs(actual.g - expected.g) * 255 <= 2
                   && Math.abs(actual.b - expected.b) * 255 <= 2
        verify(ok, what + ": " + actual + " is not " + expected)
    }
    // The rows' own popup list: picks entry `index` of a selector with the pointer.
    function pick(selector, index) {
        mouseClick(selector)
        tryVerify(() => selector.popup.opened, 30000, "the list did not open")
        const view = selector.popup.contentItem
        view.positionViewAtIndex(index, ListView.Contain)
        wait(0)
        const entry = view.itemAtIndex(index)
        verify(entry !== null, "entry " + index)
        mouseClick(entry)
        tryVerify(() => !selector.popup.visible, 30000, "the list did not close")
    }

    SignalSpy { id: filters_spy; target: test.win; signalName: "apply_filters" }
    SignalSpy { id: hex_spy; target: test.win; signalName: "show_hex" }

    // ---- the toolbar ----

    function test_search_field_filters_by_every_edit() {
        const field = item("search_field")
        const expected = records().filter(r => r.name.toLowerCase().indexOf("txt") >= 0).map(r => r.name).sort()
        verify(expected.length >= 5)
        const seen = []
        const note = () => seen.push(win.search_text)
        win.apply_filters.connect(note)
        // Every character typed is one request with the text so far; Enter asks for nothing.
        mouseClick(field)
        keyClick("t")
        keyClick("x")
        keyClick("t")
        keyClick(Qt.Key_Return)
        compare(seen, ["t", "tx", "txt"])
        settle()
        compare(win.search_text, "txt")
        const txt = records()
        compare(txt.map(r => r.name).sort(), expected)
        compare(item("result_count").text, "可救援的檔案  " + txt.length)
        compare(win.result_count_text, String(txt.length))
        // A pasted word of the volume's own script narrows it further.
        field.selectAll()
        keyClick(Qt.Key_Delete)
        compare(seen.length, 4)
        compare(seen[3], "")
        field.insert(0, "週會")
        compare(seen.length, 5)
        compare(win.search_text, "週會")
        settle()
        compare(names().sort(), ["2023-10-02 週會.txt", "2023-10-09 週會.txt"])
        compare(item("result_count").text, "可救援的檔案  2")
        win.apply_filters.disconnect(note)
    }

    function test_type_selector_and_deleted_only_narrow_the_list() {
        const selector = item("type_selector")
        compare(selector.count, 9)
        compare(selector.displayText, "全部類型")
        const requests = filters_spy
        requests.clear()
        pick(selector, 1)
        compare(requests.count, 1)
        compare(win.type_filter, 1)
        compare(selector.displayText, "圖片")
        settle()
        const pictures = records()
        verify(pictures.length >= 5)
        for (const r of pictures)
            compare(r.icon, "image", r.name)
        for (const row of rows())
            compare(findChild(row, "type_icon").name, "image")

        // Only the deleted ones: every row has its badge and a red icon.
        const box = item("deleted_only")
        mouseClick(box)
        compare(win.deleted_only, true)
        compare(requests.count, 2)
        settle()
        verify(records().length < pictures.length)
        for (const row of rows()) {
            verify(row.deleted, row.name)
            compare(findChild(row, "deleted_badge").item.text, "已刪除")
            same_colour(findChild(row, "type_icon").colour, Theme.critical, row.name)
        }
        mouseClick(box)
        compare(win.deleted_only, false)
        compare(requests.count, 3)
        settle()
        compare(records().length, pictures.length)

        // The keyboard picks entries too, each one request.
        selector.forceActiveFocus()
        keyClick(Qt.Key_Down)
        compare(win.type_filter, 2)
        compare(requests.count, 4)
        settle()
        for (const r of records())
            compare(r.icon, "file", r.name)
    }

    function test_sort_orders() {
        const selector = item("sort_selector")
        compare(selector.count, 4)
        const labels = []
        for (let i = 0; i < 4; ++i)
            labels.push(selector.textAt(i))
        compare(labels, ["可修復率 ↓", "大小 ↓", "修改時間 ↓", "檔名 ↑"])
        // Repairability first: highest at the top.
        let all = records()
        for (let i = 1; i < all.length; ++i)
            verify(all[i - 1].confidence >= all[i].confidence, all[i].name)

        pick(selector, 3)
        compare(win.sort_order, 3)
        settle()
        all = records()
        for (let i = 1; i < all.length; ++i)
            verify(all[i - 1].name.toLowerCase() <= all[i].name.toLowerCase(), all[i - 1].name + " " + all[i].name)
        compare(names(), all.slice(0, names().length).map(r => r.name))

        pick(selector, 1)
        settle()
        all = records()
        for (let i = 1; i < all.length; ++i)
            verify(Program.entry(all[i - 1].id).size >= Program.entry(all[i].id).size, all[i].name)
        compare(rows()[0].size_text, all[0].size)

        pick(selector, 2)
        settle()
        all = records()
        for (let i = 1; i < all.length; ++i)
            verify(Program.entry(all[i - 1].id).modified >= Program.entry(all[i].id).modified, all[i].name)

        // The program's own change moves the selector and asks for nothing.
        const requests = filters_spy
        requests.clear()
        win.sort_order = 0
        compare(selector.displayText, "可修復率 ↓")
        compare(requests.count, 0)
    }

    function test_filters_stay_when_the_page_comes_back() {
        win.search_text = "jpg"
        win.type_filter = 1
        win.sort_order = 3
        win.deleted_only = true
        win.apply_filters()
        settle()
        mouseClick(item("back_button"))
        compare(win.current_page, 0)
        compare(findChild(win.contentItem, "results_page"), null)
        win.show_results()
        settle()
        compare(item("search_field").text, "jpg")
        compare(item("type_selector").displayText, "圖片")
        compare(item("sort_selector").displayText, "檔名 ↑")
        compare(item("deleted_only").checked, true)
        for (const row of rows())
            verify(row.deleted && row.icon === "image" && row.name.indexOf("jpg") >= 0, row.name)
    }

    // ---- the folders ----

    function test_folders_open_and_filter() {
        compare(item("folder_title").text, "（全部）")
        const photos = folder_row("照片")
        compare(photos.count_text, "5")
        compare(findChild(photos, "icon").name, "folder")
        same_colour(findChild(photos, "icon").colour, Theme.accent, "folder icon")
        const all = win.file_rows.count

        // A folder with subfolders opens in the list; the file list stays.
        mouseClick(photos)
        settle()
        compare(item("folder_title").text, "照片")
        compare(win.file_rows.count, all)
        const up = folder_row("上一層")
        compare(up.row_index, 0)
        compare(up.count_text, "")
        compare(findChild(up, "icon").name, "up")
        same_colour(findChild(up, "icon").colour, Theme.muted, "up icon")
        compare(item("folder_rows").count, 3)
        // Rows 26 px high, 1 px apart.
        tryCompare(item("folder_rows").itemAt(2), "y", 54)

        // A folder without subfolders narrows the file list to itself.
        mouseClick(folder_row("家人"))
        settle()
        compare(win.file_rows.count, 2)
        compare(names().sort(), ["生日.jpg", "頭像.png"])
        for (const row of rows())
            compare(row.directory, "照片\\家人")
        compare(item("result_count").text, "可救援的檔案  2")
        compare(item("folder_title").text, "照片")

        // "清除" leaves the folder filter and the folder list goes back to the top.
        mouseClick(item("folder_clear"))
        settle()
        compare(item("folder_title").text, "（全部）")
        compare(win.file_rows.count, all)

        // The way up from inside a folder.
        mouseClick(folder_row("照片"))
        settle()
        mouseClick(folder_row("上一層"))
        settle()
        compare(item("folder_title").text, "（全部）")
        folder_row("$Carved")
    }

    // ---- the selection and its summary ----

    function test_selection_and_summary() {
        const summary = item("selection_summary")
        compare(summary.text, "已選取 0 個 · 0 B")
        const first = rows()[0], second = rows()[1]
        const shown = win.detail_file_id
        mouseClick(first, 17, 22)
        compare(win.selected_count_text, "1")
        tryVerify(() => first.checked)
        compare(summary.text, "已選取 1 個 · " + first.size_text)
        // Checking is only the check box: the details pane keeps what it had.
        compare(win.detail_file_id, shown)
        const box = findChild(first, "check_box")
        near(Pixels.pixel(box, 7, 3), Theme.accent, "a checked box")
        compare(findChild(first, "check_mark").visible, true)
        mouseClick(second, 17, 22)
        compare(win.selected_count_text, "2")
        mouseClick(second, 17, 22)
        compare(win.selected_count_text, "1")
        tryVerify(() => !second.checked)
        near(Pixels.pixel(findChild(second, "check_box"), 7, 3), Theme.white, "an unchecked box")

        // All of the view, and the size of them all; a scrolled list keeps its place while it is reset.
        list().position = 44 * 5 + 11
        mouseClick(item("select_all_button"))
        compare(list().position, 44 * 5 + 11)
        const all = win.file_rows.count
        compare(win.selected_count_text, String(all))
        compare(summary.text, "已選取 " + all + " 個 · " + win.selected_size_text)
        compare(Program.take_toasts(), [["已選取全部 " + all + " 個檔案（" + win.selected_size_text + "）", 1]])
        tryVerify(() => rows().every(r => r.checked))

        mouseClick(item("clear_button"))
        compare(summary.text, "已選取 0 個 · 0 B")
        tryVerify(() => rows().every(r => !r.checked))
        compare(Program.take_toasts(), [])
    }

    // ---- the details ----

    function test_details_of_a_table_record_and_of_a_carved_one() {
        compare(item("details_slot").item, null)
        compare(item("hint_text").text, "從清單選擇檔案")
        compare(item("hint_icon").name, "file")

        // A picture from the file table: its place on the disk from its record.
        const photo = row_of("生日.jpg")
        mouseClick(photo, 120, 22)
        compare(win.detail_file_id, photo.file_id)
        const panel = item("details_slot").item
        verify(panel !== null)
        const e = Program.entry(photo.file_id)
        compare(e.origin, "mft")
        compare(findChild(panel, "detail_name").text, "生日.jpg")
        compare(findChild(panel, "detail_path").text, "照片\\家人\\生日.jpg")
        compare(findChild(panel, "detail_size").text, "7.9 KB")
        compare(findChild(panel, "detail_confidence").text, e.confidence + "%")
        compare(findChild(panel, "detail_location").text, "LBA " + e.lba_text)
        compare(item("hint_icon").name, "image")
        same_colour(item("hint_icon").colour, Theme.accent, "hint icon")
        compare(item("hint_text").text, "點下方按鈕檢視實際磁區內容")
        // The row of the shown file is tinted, also under the pointer.
        tryVerify(() => photo.is_current)
        near(Pixels.pixel(photo, 300, 40), Theme.pale_accent, "the current row")
        mouseMove(photo, 300, 30)
        near(Pixels.pixel(photo, 300, 40), Theme.pale_accent, "the current row under the pointer")
        // The panel stands 9 px under the hint box.
        compare(item("details_slot").y, item("hint_box").y + 110 + 9)

        // A note whose data lies inside its table record has no place of its own.
        mouseClick(row_of("短筆記.txt"), 120, 22)
        compare(findChild(panel, "detail_location").text, "常駐於 MFT 記錄內")
        compare(item("hint_icon").name, "file")
        compare(item("details_slot").item, panel)  // the same panel, fed again

        // A carved file: named by its place, under $Carved, with both badges in its row.
        const carved_record = records().find(r => r.carved && r.icon === "image" && r.name.endsWith(".png"))
        verify(carved_record !== undefined)
        const carved = row_of(carved_record.name)
        compare(findChild(carved, "carved_badge").item.text, "雕刻")
        mouseClick(carved, 120, 22)
        const c = Program.entry(carved.file_id)
        compare(c.origin, "carved")
        verify(c.lba > 0)
        compare(findChild(panel, "detail_name").text, carved_record.name)
        compare(findChild(panel, "detail_path").text, "$Carved\\圖片\\" + carved_record.name)
        compare(findChild(panel, "detail_location").text, "LBA " + c.lba_text)
        compare(findChild(panel, "detail_confidence").text, c.confidence + "%")
        compare(item("hint_icon").name, "image")

        // The hex viewer opens on the shown file; a row's own "Hex" on its file.
        mouseClick(item("hex_button"))
        compare(win.side_panel, 4)
        compare(win.hex_title, "Hex 檢視器 — " + carved_record.name)
        win.side_panel = 0
        hex_spy.clear()
        const photo_again = row_of("生日.jpg")
        mouseClick(findChild(photo_again, "hex_touch"))
        compare(hex_spy.count, 1)
        compare(hex_spy.signalArguments[0][0], photo_again.file_id)
        compare(win.detail_file_id, carved.file_id)  // "Hex" shows no details
        compare(win.hex_title, "Hex 檢視器 — 生日.jpg")
    }

    // ---- the restore card ----

    function test_restore_card_through_a_restore() {
        const button = item("restore_button")
        compare(findChild(page(), "dest_path").text, "尚未選擇")
        compare(button.text, "開始還原")
        compare(button.enabled, false)
        compare(item("verdict_slot").item, null)
        compare(item("bar_slot").item, null)
        const card = item("restore_card")
        const bare = card.height

        // A destination on the scanned volume: refused, in red, and the button stays off.
        Program.set_folder_answer("C:\\Restored")
        mouseClick(row_of("$MFT"), 17, 22)
        mouseClick(item("browse_button"))
        compare(findChild(page(), "dest_path").text, "C:\\Restored")
        compare(win.dest_safe, false)
        const note = item("verdict_slot").item
        verify(note !== null)
        compare(findChild(note, "verdict").text, win.dest_check_text)
        verify(win.dest_check_text.length > 0)
        same_colour(note.color, Theme.critical_fill, "refused note")
        same_colour(findChild(note, "verdict").color, Theme.unsafe_text, "refused text")
        compare(button.enabled, false)
        compare(card.height, bare + note.height + 8)

        // E: may take them: the same note turns green, the button comes on.
        Program.set_folder_answer("E:\\Restored")
        mouseClick(item("browse_button"))
        compare(win.dest_safe, true)
        compare(item("verdict_slot").item, note)
        same_colour(note.color, Theme.good_fill, "passing note")
        same_colour(findChild(note, "verdict").color, Theme.safe_text, "passing text")
        verify(findChild(note, "verdict").text.startsWith("目的地安全：E:\\"), findChild(note, "verdict").text)
        compare(button.enabled, true)

        // A restore that reads a slow part of the disk: the bar between the note and the button while it
        // runs, the button relabelled and off, the card taking half of the spare height.
        mouseClick(row_of("$LogFile"), 17, 22)
        compare(win.selected_count_text, "2")
        Program.slow_disk(500)
        Program.take_toasts()
        mouseClick(button)
        compare(win.restoring, true)
        compare(button.text, "還原中…")
        compare(button.enabled, false)
        const bar = item("bar_slot").item
        verify(bar !== null)
        const column = item("right_column")
        const info = item("info_card")
        const spare = column.height - 10 - info.natural - card.natural
        verify(spare > 0)
        compare(card.height, card.natural + spare / 2)
        compare(info.height, column.height - 10 - card.height)
        compare(item("bar_slot").y, item("verdict_slot").y + note.height + 8)
        compare(item("bar_slot").height, bar.implicitHeight + spare / 2)
        compare(button.y + 38 + 12, card.height)
        tryVerify(() => win.restore_status !== "", 30000)
        compare(findChild(bar, "status").text, win.restore_status)
        compare(findChild(bar, "fill").width, win.restore_percent * 232 / 100)
        // The table comes out first; while the log still reads (the slow part), the bar and the counts
        // stand together.
        tryVerify(() => win.restore_summary !== "", 20000)
        verify(win.restoring, "the restore ended within one poll of its first file")
        const summary = item("summary_slot")
        verify(summary.item !== null)
        compare(summary.item.text, "成功 1 · 部分 0 · 失敗 0 · 跳過 0")
        compare(summary.y, item("bar_slot").y + item("bar_slot").height + 8)
        compare(button.y, summary.y + summary.height + 8)
        grabImage(win.contentItem).save(Program.shot_path("results-restoring.png"))
        tryVerify(() => Program.restore_done(), 60000)
        Program.slow_disk(0)
        compare(win.restoring, false)
        compare(item("bar_slot").item, null)
        compare(item("summary_slot").item.text, "成功 2 · 部分 0 · 失敗 0 · 跳過 0")
        compare(button.text, "開始還原")
        compare(button.enabled, true)
        compare(card.height, card.natural)
        compare(Program.take_toasts(), [["開始還原 2 個檔案", 1], [win.restore_status, 1]])
    }
}
