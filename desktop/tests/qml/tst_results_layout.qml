import QtQuick
import QtQuick.Window
import QtTest
import "qrc:/velmora/desktop/ui"

// The results page's geometry at several window sizes, with and without the scanning bar, and the right
// column's cards as their parts come and go; what the page raises and writes when it is made; what
// accessibility tools see of it. The window's properties are set directly, as the program would set them.
TestCase {
    id: test
    name: "ResultsLayout"
    when: windowShown

    property var win: null

    function init() {
        win = Qt.createComponent("qrc:/velmora/desktop/ui/MainWindow.qml").createObject(null)
        verify(win !== null)
        win.type_filter_labels = Models.lines(["全部類型", "圖片", "文件", "影片", "音訊", "壓縮檔", "資料庫", "程式", "其他"])
        win.result_count_text = "354"
        win.selected_count_text = "0"
        win.selected_size_text = "0 B"
        win.folder_title = "（全部）"
        win.visible = true
    }

    function cleanup() {
        win.destroy()
        win = null
    }

    function show() {
        win.current_page = 2
        verify(page() !== null)
    }
    function page() { return findChild(win.contentItem, "results_page") }
    function item(name) {
        const found = findChild(page(), name)
        verify(found !== null, name)
        return found
    }
    function scene(name) { return item(name).mapToItem(null, 0, 0) }
    function size_to(w, h) {
        win.width = w
        win.height = h
        tryCompare(page(), "width", w)
        tryCompare(page(), "height", h - 54)
    }
    SignalSpy { id: callbacks; target: test.win; signalName: "apply_filters" }

    function test_columns_at_window_widths_data() {
        return [
            {tag: "1600", width: 1600, margin: 210, content: 1180, files: 694},
            {tag: "1208", width: 1208, margin: 14, content: 1180, files: 694},
            {tag: "1180", width: 1180, margin: 14, content: 1152, files: 666},
            {tag: "1000", width: 1000, margin: 14, content: 972, files: 486},
        ]
    }

    function test_columns_at_window_widths(data) {
        show()
        size_to(data.width, 754)
        const toolbar = item("toolbar"), main_row = item("main_row")
        compare(Qt.rect(toolbar.x, toolbar.y, toolbar.width, toolbar.height), Qt.rect(data.margin, 14, data.content, 34))
        // The page 700 high: the main row from y 58, 628 high.
        compare(Qt.rect(main_row.x, main_row.y, main_row.width, main_row.height),
                Qt.rect(data.margin, 58, data.content, 628))
        compare(item("folders_card").width, 210)
        compare(item("file_card").x, 220)
        compare(item("file_card").width, data.files)
        compare(item("right_column").x, data.content - 256)
        compare(item("right_column").width, 256)
        compare(item("file_list").height, 628 - 40)
        compare(item("file_list").width, data.files)
        // The toolbar's controls packed from the left, 8 px apart.
        const back = item("back_button"), field = item("search_field")
        compare(back.width, back.implicitWidth)
        compare(field.x, back.width + 8)
        compare(field.width, 220)
        compare(item("type_selector").x, field.x + 228)
        compare(item("type_selector").width, 130)
        compare(item("sort_selector").x, field.x + 366)
        compare(item("sort_selector").width, 130)
        for (const name of ["search_field", "type_selector", "sort_selector"])
            compare(item(name).height, 34, name)
        const box = item("deleted_only")
        compare(box.height, Math.min(Math.max(box.implicitHeight, 18), 34))
        compare(box.y, (34 - box.height) / 2)
        // The list header: buttons 3 px down at the right end, the divider on its last line.
        const header = item("list_header")
        compare(header.height, 40)
        const clear = item("clear_button"), all = item("select_all_button")
        compare(clear.y, 3)
        compare(clear.height, 34)
        compare(clear.x + clear.width, data.files - 12)
        compare(all.x + all.width + 8, clear.x)
        compare(item("selection_summary").x + item("selection_summary").width + 8, all.x)
        compare(item("result_count").x, 12)
        compare(item("list_divider").y, 39)
        compare(item("list_divider").width, data.files)
    }

    function test_the_scanning_bar_moves_the_main_row() {
        show()
        size_to(1000, 754)
        compare(item("scanning_bar_slot").item, null)
        win.scanning = true
        const bar = item("scanning_bar_slot")
        verify(bar.item !== null)
        compare(Qt.rect(bar.x, bar.y, bar.width, bar.height), Qt.rect(14, 58, 972, 44))
        compare(item("main_row").y, 112)
        compare(item("main_row").height, 574)
        size_to(1600, 754)
        compare(bar.x, 210)
        compare(bar.width, 1180)
        win.scanning = false
        compare(bar.item, null)
        compare(item("main_row").y, 58)
        compare(item("main_row").height, 628)
    }

    function test_right_column_with_its_parts() {
        show()
        const info = item("info_card"), card = item("restore_card"), column = item("right_column")
        compare(info.y, 0)
        compare(card.y + card.height, column.height)
        compare(info.height + 10 + card.height, column.height)
        // No note: title, destination row, button.
        const title = item("restore_title").implicitHeight
        compare(card.height, 12 + title + 8 + 34 + 8 + 38 + 12)
        compare(item("restore_button").width, 232)
        compare(item("restore_button").enabled, false)
        compare(item("restore_button").text, "開始還原")
        compare(findChild(page(), "dest_path").text, "尚未選擇")
        // The hex viewer button 12 px above the info card's bottom; the hint block centred in its 110 px.
        compare(item("hex_button").y + 34 + 12, info.height)
        compare(item("hint_box").height, 110)
        compare(item("hint_icon").glyph_x, 101)
        compare(item("hint_icon").name, "file")
        compare(item("hint_text").text, "從清單選擇檔案")
        const hint = item("hint_text")
        compare(item("hint_icon").y, (110 - 30 - 5 - hint.implicitHeight) / 2)
        compare(hint.y, item("hint_icon").y + 35)

        // Each note adds its height and a gap; all three stand in their order over the button.
        win.dest_check_text = "目的地安全：E:\\ 與來源磁碟無重疊，可用空間 216.0 GB。"
        win.dest_safe = true
        const verdict = item("verdict_slot")
        compare(card.height, 12 + title + 8 + 34 + 8 + verdict.height + 8 + 38 + 12)
        compare(item("restore_button").enabled, true)
        win.restore_summary = "成功 3 · 部分 0 · 失敗 0 · 跳過 0"
        win.restoring = true
        win.restore_percent = 50
        win.restore_status = "還原 生日.jpg (2/3)"
        const bar = item("bar_slot"), summary = item("summary_slot")
        compare(bar.y, verdict.y + verdict.height + 8)
        compare(summary.y, bar.y + bar.height + 8)
        compare(item("restore_button").y, summary.y + summary.height + 8)
        compare(findChild(bar.item, "fill").width, 116)
        compare(item("restore_button").text, "還原中…")
        compare(item("restore_button").enabled, false)
        // While it restores the two cards share the spare height; the bar takes the restore card's half.
        const spare = column.height - 10 - info.natural - card.natural
        verify(spare > 0)
        compare(card.height, card.natural + spare / 2)
        compare(bar.height, bar.item.implicitHeight + spare / 2)
        win.restoring = false
        compare(bar.item, null)
        compare(card.height, card.natural)
        compare(summary.y, verdict.y + verdict.height + 8)
        // A longer verdict: the note grows and what stands below moves down.
        const before = summary.y
        win.dest_check_text = "目的地不安全：這是很長的一段說明。\n注意：第一個警告\n注意：第二個警告"
        win.dest_safe = false
        verify(summary.y > before)
        compare(item("restore_button").enabled, false)
        win.dest_check_text = ""
        compare(verdict.item, null)

        // A file's details: its icon in the accent colour, the panel 9 px under the hint box.
        win.detail_category = "gear"
        win.detail_name = "setup.exe"
        win.has_file_details = true
        compare(item("hint_icon").name, "gear")
        verify(Qt.colorEqual(item("hint_icon").colour, Theme.accent))
        compare(item("hint_text").text, "點下方按鈕檢視實際磁區內容")
        const details = item("details_slot")
        verify(details.item !== null)
        compare(details.y, item("hint_box").y + 119)
        compare(details.height, details.item.implicitHeight)
        compare(info.natural, 24 + item("info_title").implicitHeight + 110 + 34 + 27 + details.height + 9)
        // A long destination is cut; the browse button keeps its width.
        win.dest_path = "E:\\" + "很長的資料夾".repeat(10)
        verify(findChild(page(), "dest_path").truncated)
        const browse = item("browse_button")
        compare(browse.width, browse.implicitWidth)
        compare(findChild(page(), "path_box").width, 232 - 6 - browse.width)
    }

    function test_making_the_page_raises_nothing_and_the_filters_show_the_window() {
        win.search_text = "週會"
        win.type_filter = 3
        win.sort_order = 1
        win.deleted_only = true
        callbacks.clear()
        show()
        compare(callbacks.count, 0)
        compare(item("search_field").text, "週會")
        compare(item("type_selector").displayText, "影片")
        compare(item("sort_selector").displayText, "大小 ↓")
        compare(item("deleted_only").checked, true)
        // The program's changes move the controls and ask for nothing.
        win.sort_order = 2
        win.type_filter = 0
        win.deleted_only = false
        win.search_text = ""
        compare(item("sort_selector").displayText, "修改時間 ↓")
        compare(item("type_selector").displayText, "全部類型")
        compare(item("deleted_only").checked, false)
        compare(item("search_field").text, "")
        compare(callbacks.count, 0)
        // Enter in the search field asks for nothing either.
        mouseClick(item("search_field"))
        keyClick(Qt.Key_Return)
        compare(callbacks.count, 0)
        // Ticking and unticking: the window's value first, then one request each.
        const seen = []
        const note = () => seen.push(win.deleted_only)
        win.apply_filters.connect(note)
        mouseClick(item("deleted_only"))
        mouseClick(item("deleted_only"))
        compare(seen, [true, false])
        win.apply_filters.disconnect(note)
        // An empty list builds no row and needs no scroll bar.
        compare(item("file_rows").count, 0)
        compare(item("file_scroll").visible, false)
    }

    function test_what_accessibility_tools_see() {
        show()
        const nodes = Pixels.accessible_nodes(page())
        const texts = nodes.filter(n => n[0] === Accessible.StaticText).map(n => n[1])
        for (const t of ["重新選擇", "資料夾", "清除", "（全部）", "可救援的檔案  354", "已選取 0 個 · 0 B", "全選全部",
                         "檔案資訊", "從清單選擇檔案", "開啟 Hex 檢視器", "還原", "尚未選擇", "瀏覽", "開始還原"])
            verify(texts.indexOf(t) >= 0, t + " among " + JSON.stringify(texts))
        const named = nodes.filter(n => n[0] !== Accessible.StaticText)
        compare(named.filter(n => n[0] === Accessible.ComboBox).map(n => n[1]), ["全部類型", "可修復率 ↓"])
        compare(named.filter(n => n[0] === Accessible.CheckBox).map(n => n[1]), ["只看已刪除"])
        compare(named.filter(n => n[0] === Accessible.EditableText).length, 1)
        compare(named.filter(n => n[0] === Accessible.List).map(n => n[1]), ["可救援的檔案"])
        verify(nodes.every(n => n[0] !== Accessible.Button), "a button role: " + JSON.stringify(nodes))
    }
}
