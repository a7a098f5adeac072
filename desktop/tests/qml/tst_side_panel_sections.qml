import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtTest
import "qrc:/velmora/desktop/ui"

// The side panel's sections as the window's properties drive them, in a panel on a stage window of any
// size over a MainWindow that is not shown: the disk health cards and their value lines, the hex view's
// lines, the settings' check box, the disk imaging texts, and the save location's rows, note, field and
// confirm button. (tst_side_panel_program.qml fills the same sections from the program's own handlers.)
TestCase {
    id: test
    name: "SidePanelSections"
    when: windowShown

    Window {
        id: stage
        width: 1280
        height: 800
        visible: true
        color: "white"
    }

    Component { id: panel_component; SidePanel {} }
    Component { id: spy; SignalSpy {} }

    property var win: null
    property var panel: null

    function init() {
        Program.watch()
        win = Qt.createComponent("qrc:/velmora/desktop/ui/MainWindow.qml").createObject(null)
        verify(win !== null)
    }

    function cleanup() {
        if (panel)
            panel.destroy()
        panel = null
        win.destroy()
        win = null
        compare(Program.warnings(), [])
    }

    function open(section, w, h) {
        stage.width = w === undefined ? 1280 : w
        stage.height = h === undefined ? 800 : h
        win.side_panel = section
        panel = panel_component.createObject(stage.contentItem, {root: win, width: stage.width, height: stage.height})
        return [null, "disk_health_slot", null, "settings_slot", "hex_view_slot", "disk_imaging_slot",
                "save_location_slot"].map(s => s === null ? null : findChild(panel, s))[section].item
    }

    function part(item, name) {
        const found = findChild(item, name)
        verify(found !== null, name)
        return found
    }

    // The instances of a repeater's delegate in index order.
    function instances(repeater) {
        const out = []
        for (let i = 0; i < repeater.count; ++i)
            out.push(repeater.itemAt(i))
        return out
    }

    // The rows a list view has made now.
    function made_rows(list) {
        const out = []
        const children = list.contentItem.children
        for (let i = 0; i < children.length; ++i)
            if (children[i].objectName === "hex_line")
                out.push(children[i])
        return out
    }

    function near(actual, r, g, b, what) {
        const ok = Math.abs(actual.r * 255 - r) <= 2 && Math.abs(actual.g * 255 - g) <= 2
                   && Math.abs(actual.b * 255 - b) <= 2
        verify(ok, what + ": " + actual + " is not " + Qt.rgba(r / 255, g / 255, b / 255, 1))
    }

    // ---- disk health ----

    function disk(level, fields) {
        const row = {details: "PhysicalDrive0 · 931.3 GB · 磁區 512B/4096B · HDD", health_text: "健康",
                     hours_text: "通電 12,000 小時", title: "WDC WD10EZEX (SATA)", reallocated_text: "重配磁區 0",
                     summary: "健康良好，無壞軌記錄，通電時間 12000 小時（約 500 天）", temperature_text: "溫度 36°C",
                     written_text: "累計寫入 2.5 TB", health_level: level}
        for (const k in fields)
            row[k] = fields[k]
        return row
    }

    function cards_of(section) {
        return instances(part(section, "cards"))
    }

    function test_health_badge_data() {
        return [
            {tag: "good", level: 0, word: "健康", text: "#10b981", fill: "#ecfdf5"},
            {tag: "warning", level: 1, word: "注意", text: "#f59e0b", fill: "#fffbeb"},
            {tag: "critical", level: 2, word: "危險", text: "#e11d48", fill: "#fff1f2"},
            {tag: "no report", level: 3, word: "需權限", text: "#64748b", fill: "#f1f5f9"},
            {tag: "unsupported, no word", level: 3, word: "", text: "#64748b", fill: "#f1f5f9"},
            {tag: "any other level", level: 7, word: "?", text: "#64748b", fill: "#f1f5f9"},
            {tag: "a negative level", level: -1, word: "?", text: "#64748b", fill: "#f1f5f9"},
        ]
    }

    // Only the badge follows the level: its word and its pair of colours; the frame stays the same.
    function test_health_badge(data) {
        win.disk_health_rows = Models.rows([disk(data.level, {health_text: data.word})])
        const section = open(1)
        const card = cards_of(section)[0]
        const badge = part(card, "badge")
        compare(badge.text, data.word)
        compare(badge.text_colour.toString(), data.text)
        compare(badge.color.toString(), data.fill)
        compare(card.border.color.toString(), "#e2e8f0")
        compare(card.color, Qt.rgba(0, 0, 0, 0))
        // At the header's right end, 16 px high, as wide as its word and 5 px each side (an empty one too).
        compare(badge.x + badge.width, card.width - 24)
        compare([badge.y, badge.height, badge.width], [0, 16, part(badge, "label").implicitWidth + 10])
        waitForRendering(panel)
        const fill = Qt.color(data.fill)
        near(Pixels.pixel(badge, 2, 8), fill.r * 255, fill.g * 255, fill.b * 255, "the badge")
    }

    // One card in a 1280 x 800 window: the section is 564 x 284, the card 556 wide (8 px kept free at the
    // right) and stretched over the whole height; the spare height goes to the summary, so the values and
    // the button keep to the card's foot.
    function test_health_card_layout() {
        win.disk_health_rows = Models.rows([disk(0, {reallocated_text: ""})])
        const section = open(1)
        compare([section.width, section.height], [564, 284])
        const card = cards_of(section)[0]
        compare(Qt.rect(card.x, card.y, card.width, card.height), Qt.rect(0, 0, 556, 284))
        const header = part(card, "header_row"), summary = part(card, "summary"), values = part(card, "value_row")
        const buttons = part(card, "button_row"), button = part(card, "image_button")
        for (const row of [header, summary, values, buttons])
            compare([row.x, row.width], [12, 532], row.objectName)
        compare(header.y, 12)
        compare(summary.y, header.y + header.height + 7)
        compare(values.y, summary.y + summary.height + 7)
        compare(buttons.y, values.y + values.height + 7)
        compare(buttons.y + 34 + 12, card.height)
        verify(summary.height > summary.implicitHeight)
        compare(summary.wrapMode, Text.Wrap)
        // Title over details in the header, each one line, at the badge's left.
        const title = part(card, "title"), details = part(card, "details")
        compare([title.text, title.font.pixelSize, title.font.weight, title.color.toString()],
                ["WDC WD10EZEX (SATA)", 12, Font.Bold, "#0f172a"])
        compare([details.font.pixelSize, details.color.toString()], [10, "#94a3b8"])
        compare(details.y, title.height + 2)
        compare(header.height, Math.max(16, title.height + 2 + details.height))
        compare([summary.font.pixelSize, summary.color.toString()], [10, "#64748b"])
        // The image button at the right end of its row.
        compare([button.text, button.icon, button.height], ["建立 .IMG 映像", "", 34])
        compare(button.width, button.implicitWidth)
        compare(button.x + button.width, 532)
        // No bar while everything fits.
        compare(part(section, "vertical_bar").policy, ScrollBar.AlwaysOff)
        compare(part(section, "horizontal_bar").policy, ScrollBar.AlwaysOff)
    }

    // The four values are one row of four, in their fixed order, each at its natural width plus an even
    // share of the spare width, 14 px apart; an empty one still holds its place.
    function test_health_value_row() {
        win.disk_health_rows = Models.rows([disk(1, {hours_text: ""})])
        const section = open(1)
        const card = cards_of(section)[0]
        const lines = instances(part(card, "lines"))
        compare(lines.map(l => l.text), ["溫度 36°C", "", "重配磁區 0", "累計寫入 2.5 TB"])
        const natural = lines.map(l => l.implicitWidth)
        compare(natural[1], 0)
        const share = (532 - natural.reduce((a, b) => a + b, 0) - 42) / 4
        verify(share > 0)
        let x = 0
        for (let i = 0; i < 4; ++i) {
            compare(lines[i].y, 0)
            fuzzyCompare(lines[i].x, x, 0.001)
            fuzzyCompare(lines[i].width, natural[i] + share, 0.001)
            compare(lines[i].height, part(card, "value_row").height)
            compare([lines[i].font.pixelSize, lines[i].color.toString()], [10, "#64748b"])
            x += natural[i] + share + 14
        }
        fuzzyCompare(lines[3].x + lines[3].width, 532, 0.001)
        // What accessibility tools see of the card: its texts, the four values and the button's label.
        compare(Pixels.accessible_nodes(card).map(n => n[1]),
                ["WDC WD10EZEX (SATA)", "PhysicalDrive0 · 931.3 GB · 磁區 512B/4096B · HDD", "健康",
                 "健康良好，無壞軌記錄，通電時間 12000 小時（約 500 天）", "溫度 36°C", "", "重配磁區 0",
                 "累計寫入 2.5 TB", "建立 .IMG 映像"])
    }

    // More cards than fit: each at its own height, 9 px apart, and the section scrolls by the difference.
    // A long summary wraps and makes its card taller.
    function test_health_cards_that_scroll() {
        const wordy = "屬性已跌破原廠門檻：Reallocated Sector Count、Current Pending Sector Count、Offline Uncorrectable — 請勿繼續直接讀取此碟，立刻建立映像".repeat(2)
        win.disk_health_rows = Models.rows([disk(0), disk(2, {summary: wordy}), disk(3), disk(1)])
        const section = open(1)
        const cards = cards_of(section)
        compare(cards.length, 4)
        const plain = cards[0].implicitHeight
        verify(part(cards[1], "summary").lineCount >= 3)
        verify(cards[1].implicitHeight > plain)
        compare(cards[2].implicitHeight, plain)
        let y = 0
        for (const c of cards) {
            compare([c.y, c.height, c.width], [y, c.implicitHeight, 556])
            y += c.height + 9
        }
        compare(section.contentHeight, y - 9)
        verify(section.contentHeight > 284)
        compare(part(section, "vertical_bar").policy, ScrollBar.AlwaysOn)
        // The model is replaced, not edited: a new one rebuilds the cards, at the top again.
        section.contentY = section.contentHeight - section.height
        win.disk_health_rows = Models.rows([disk(0)])
        compare(cards_of(section).length, 1)
        compare(cards_of(section)[0].height, 284)
        compare(section.contentY, 0)
        compare(part(section, "vertical_bar").policy, ScrollBar.AlwaysOff)
    }

    // Narrower than a card's least width (its header or its values on one line), the list scrolls sideways
    // and every card takes the wider width; in a panel under 86 px the section stays 50 px wide.
    function test_health_narrow_panel() {
        win.disk_health_rows = Models.rows([disk(0), disk(1)])
        const section = open(1, 400, 800)
        compare(section.width, 400 - 80 - 36)
        const cards = cards_of(section)
        const least = Math.max(cards[0].minimum_width, cards[1].minimum_width)
        verify(least > section.width)
        compare(section.contentWidth, least + 8)
        for (const c of cards)
            compare(c.width, least)
        compare(part(section, "horizontal_bar").policy, ScrollBar.AlwaysOn)
        // No value line is cut: the four fit their row.
        const lines = instances(part(cards[0], "lines"))
        for (const l of lines)
            verify(l.width >= l.implicitWidth)
        panel.destroy()
        panel = null
        compare(open(1, 100, 800).width, 50)
    }

    function test_health_empty() {
        const section = open(1)
        compare(cards_of(section).length, 0)
        compare([section.contentWidth, section.contentHeight], [564, 284])
        compare(part(section, "vertical_bar").policy, ScrollBar.AlwaysOff)
        compare(Pixels.accessible_nodes(section), [])
    }

    // The button asks for an image of the card's disk by its title text, exactly as the row holds it.
    function test_health_image_button() {
        win.disk_health_rows = Models.rows([disk(0, {title: "<b>Evil</b> (SATA)"}), disk(2, {title: "ST4000DM004 (SATA)"})])
        const section = open(1)
        const asked = spy.createObject(test, {target: win, signalName: "create_image"})
        mouseClick(part(cards_of(section)[1], "image_button"))
        mouseClick(part(cards_of(section)[0], "image_button"))
        compare(asked.count, 2)
        compare([asked.signalArguments[0][0], asked.signalArguments[1][0]], ["ST4000DM004 (SATA)", "<b>Evil</b> (SATA)"])
        const title = part(cards_of(section)[0], "title")
        compare(title.textFormat, Text.PlainText)
        compare(title.text, "<b>Evil</b> (SATA)")
        asked.destroy()
    }

    // ---- hex view ----

    function hex_row(offset, bytes) {
        const hex = bytes.map(b => (b < 16 ? "0" : "") + b.toString(16).toUpperCase())
        const half = list => (list.join(" ") + " ".repeat(23)).slice(0, 23)
        const text = bytes.map(b => b >= 0x20 && b <= 0x7E ? String.fromCharCode(b) : ".").join("")
        return ("0000000" + offset.toString(16).toUpperCase()).slice(-8) + "  " + half(hex.slice(0, 8)) + "  "
               + half(hex.slice(8)) + "  |" + text + "|"
    }

    readonly property string header_line: "OFFSET    00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F   ASCII"

    function full_preview() {
        const lines = [header_line]
        for (let row = 0; row < 256; ++row) {
            const bytes = []
            for (let i = 0; i < 16; ++i)
                bytes.push((row * 16 + i) % 256)
            lines.push(hex_row(row * 16, bytes))
        }
        return lines
    }

    // A full preview of 4,096 bytes: 257 lines of 17 px, rows made only around the view, the header line in
    // green and the others in grey, every row as wide as the list (the panel less 10 px each side); the last
    // line is reached by scrolling.
    function test_hex_full_preview() {
        win.hex_info = "位移 0x0000123000 · LBA 2,328 · 磁區 512 bytes · 已讀 4096 bytes"
        win.hex_lines = Models.lines(full_preview())
        const section = open(4)
        compare([section.width, section.height], [784, 520 - 146])
        const info = part(section, "info_line"), box = part(section, "code_box"), list = part(section, "line_list")
        compare([info.text, info.font.pixelSize, info.color.toString(), info.lineCount],
                [win.hex_info, 10, "#94a3b8", 1])
        compare([info.y, info.width], [0, 784])
        compare(box.y, info.height + 8)
        compare(box.y + box.height, section.height)
        compare([box.width, box.radius, box.color.toString()], [784, 10, "#0b1120"])
        compare([list.x, list.y, list.width, list.height], [10, 6, 764, box.height - 12])
        compare(list.contentHeight, 257 * 17)
        compare(list.contentWidth, 764)
        compare(part(list, "vertical_bar").policy, ScrollBar.AlwaysOn)
        compare(part(list, "horizontal_bar").policy, ScrollBar.AlwaysOff)
        compare(list.Accessible.role, Accessible.List)

        const rows = () => made_rows(list)
        verify(rows().length < 60, rows().length + " rows made for 257 lines")
        for (const r of rows()) {
            compare([r.x, r.y, r.width, r.height], [0, 17 * r.index, 764, 17])
            compare(r.text, full_preview()[r.index])
            compare(r.color.toString(), r.index === 0 ? "#6ee7b7" : "#cbd5e1")
            compare([r.font.family, r.font.pixelSize], ["Consolas", 11])
            compare(r.textFormat, Text.PlainText)
        }
        compare(rows().filter(r => r.index === 0).length, 1)
        list.contentY = list.contentHeight - list.height
        tryVerify(() => rows().some(r => r.index === 256))
        const last = rows().filter(r => r.index === 256)[0]
        compare(last.text.slice(0, 10), "00000FF0  ")
        compare(last.y, 256 * 17)
        tryVerify(() => rows().every(r => r.index > 100))
        // Another file's preview while the section is open replaces every row and the information line.
        win.hex_info = "位移 0x0000400000 · LBA 8,192 · 磁區 512 bytes · 已讀 5 bytes"
        win.hex_lines = Models.lines([header_line, hex_row(0, [0x48, 0x65, 0x6C, 0x6C, 0x6F])])
        compare(info.text, win.hex_info)
        tryCompare(list, "contentHeight", 34)
        compare(rows().map(r => r.text).sort(), [header_line, "00000000  48 65 6C 6C 6F" + " ".repeat(9)
                                                 + "  " + " ".repeat(23) + "  |Hello|"].sort())
        compare(part(list, "vertical_bar").policy, ScrollBar.AlwaysOff)
    }

    // A failed read: no information line and the error as the only line, in the header's green.
    function test_hex_failed_read() {
        win.hex_info = ""
        win.hex_verdict = "讀取失敗"
        win.hex_lines = Models.lines(["此檔案的內容常駐於 MFT 記錄內，沒有獨立的磁碟位置可供 Hex 檢視"])
        const section = open(4)
        const list = part(section, "line_list")
        const rows = made_rows(list)
        compare(rows.length, 1)
        compare([rows[0].y, rows[0].height, rows[0].color.toString()], [0, 17, "#6ee7b7"])
        compare(part(section, "info_line").text, "")
        compare(part(panel, "verdict").text, "讀取失敗")
        compare(part(list, "vertical_bar").policy, ScrollBar.AlwaysOff)
        waitForRendering(panel)
        const verdict = part(panel, "verdict")
        // Somewhere in the verdict's ink the green of the footer text.
        let green = false
        for (let x = 0; x < verdict.implicitWidth && !green; ++x)
            for (let y = 0; y < verdict.height && !green; ++y) {
                const c = Pixels.pixel(verdict, x, y)
                green = Math.abs(c.r * 255 - 0x10) < 30 && Math.abs(c.g * 255 - 0xB9) < 30 && Math.abs(c.b * 255 - 0x81) < 30
            }
        verify(green, "the verdict is drawn in green")
    }

    // No lines: the dark panel is still there, at least 50 px, with nothing to scroll.
    function test_hex_empty() {
        win.hex_lines = Models.lines([])
        const section = open(4)
        const box = part(section, "code_box"), list = part(section, "line_list")
        verify(box.height >= 50)
        compare(list.contentHeight, 0)
        compare(part(list, "vertical_bar").policy, ScrollBar.AlwaysOff)
        waitForRendering(panel)
        near(Pixels.pixel(box, box.width / 2, box.height / 2), 0x0B, 0x11, 0x20, "the empty panel")
    }

    // In a narrow window the section, the information line and the rows narrow with the panel while every
    // row stays 17 px high; a row wider than the list widens the content and brings the sideways bar, the row
    // itself staying as wide as the list. A long information line stays one line, cut at the edge.
    function test_hex_narrow_window() {
        win.hex_info = "位移 0x0000123000 · LBA 2,328 · 磁區 512 bytes · 已讀 4096 bytes · ".repeat(4)
        win.hex_lines = Models.lines([header_line, "00000000  " + "41 ".repeat(200)])
        const section = open(4, 600, 500)
        compare(section.width, 520 - 36)
        const info = part(section, "info_line"), list = part(section, "line_list")
        compare([info.width, info.lineCount, info.clip], [484, 1, true])
        verify(info.implicitWidth > info.width)
        const rows = made_rows(list)
        compare(rows.length, 2)
        for (const r of rows)
            compare([r.width, r.height], [464, 17])
        compare(list.contentWidth, rows[0].index === 1 ? rows[0].implicitWidth : rows[1].implicitWidth)
        verify(list.contentWidth > 464)
        compare(part(list, "horizontal_bar").policy, ScrollBar.AlwaysOn)
    }

    // ---- settings ----

    // The check box and throttle are one value both ways, also after clicks and after the section is made
    // again; the section sets nothing when it opens or goes.
    function test_settings_throttle() {
        const section = open(3)
        const box = part(section, "throttle_check")
        compare(box.text, "限制 CPU 與磁碟 I/O 使用率（掃描時系統不卡頓）")
        compare(box.checked, false)
        mouseClick(box)
        compare(win.throttle, true)
        compare(box.checked, true)
        win.throttle = false
        compare(box.checked, false)
        mouseClick(box)
        compare(win.throttle, true)
        win.throttle = false
        win.throttle = true
        compare(box.checked, true)
        // Closed and opened again: the new box shows the value as it is.
        win.side_panel = 0
        compare(win.throttle, true)
        win.side_panel = 3
        const again = part(findChild(panel, "settings_slot").item, "throttle_check")
        verify(again !== box)
        compare(again.checked, true)
        mouseClick(again)
        compare(win.throttle, false)
        // The box's own toggle, as keys and accessibility tools use it.
        again.toggle()
        again.toggled()
        compare(win.throttle, true)
    }

    function test_settings_layout() {
        const section = open(3)
        const box = part(section, "throttle_check"), note = part(section, "throttle_note")
        compare([box.x, box.y, box.width], [0, 0, 434])
        verify(box.height >= 18)
        compare([note.x, note.y, note.width], [0, box.height + 12, 434])
        compare(note.text, "掃描執行緒會被設為最低優先級，磁碟 I/O 優先級降為 Low。適合邊掃描邊使用電腦。")
        compare([note.font.pixelSize, note.color.toString(), note.wrapMode], [10, "#94a3b8", Text.Wrap])
        compare(Pixels.accessible_nodes(section), [[Accessible.CheckBox, box.text], [Accessible.StaticText, note.text]])
        // In a narrow window the note wraps onto more lines and the card grows with it.
        const lines = note.lineCount
        const height = findChild(panel, "card").height
        panel.destroy()
        const narrow = open(3, 300, 800)
        const narrow_note = part(narrow, "throttle_note")
        compare(narrow_note.width, 300 - 80 - 36)
        verify(narrow_note.lineCount > lines)
        verify(findChild(panel, "card").height > height)
        compare(narrow_note.y + narrow_note.height, narrow.height)
    }

    // ---- disk imaging ----

    function test_imaging_texts() {
        const section = open(5)
        const description = part(section, "imaging_description"), hint = part(section, "imaging_hint")
        compare(description.text, "把瀕臨故障的硬碟完整複製成 .IMG 檔，之後所有掃描都對映像進行，原碟只被讀一次。讀不到的磁區會填 0x00 並記錄 LBA 到 .badsectors.log。")
        compare(hint.text, "請在上方「磁碟健康度」裡選擇要映像的磁碟。")
        compare([description.font.pixelSize, description.color.toString(), description.wrapMode], [11, "#64748b", Text.Wrap])
        compare([hint.font.pixelSize, hint.color.toString(), hint.wrapMode], [11, "#94a3b8", Text.NoWrap])
        compare([description.x, description.y, description.width], [0, 0, 434])
        compare([hint.x, hint.y, hint.width, hint.lineCount], [0, description.height + 10, 434, 1])
        verify(description.lineCount >= 2)
        compare(Pixels.accessible_nodes(section), [[Accessible.StaticText, description.text], [Accessible.StaticText, hint.text]])
        // Narrow: the description takes more lines and pushes the hint down; the hint stays on one line.
        const lines = description.lineCount
        panel.destroy()
        const narrow = open(5, 260, 800)
        const d = part(narrow, "imaging_description"), h = part(narrow, "imaging_hint")
        verify(d.lineCount > lines)
        compare([h.lineCount, h.y], [1, d.height + 10])
        verify(h.implicitWidth > h.width)
    }

    // ---- save location ----

    function destinations() {
        return Models.rows([
            {space: "可用 10.0 GB / 共 60.0 GB", tag: "來源磁碟", root: "C:\\", title: "C:  DEMO  (NTFS)", selectable: false},
            {space: "可用 1.5 TB / 共 1.8 TB", tag: "", root: "E:\\", title: "E:  BACKUP  (NTFS)", selectable: true},
            {space: "可用 28.0 GB / 共 29.8 GB", tag: "", root: "F:\\", title: "F:  (exFAT)", selectable: true},
        ])
    }

    function rows_of(section) {
        return instances(part(section, "destination_rows"))
    }

    // The section in a 1280 x 800 window: the card 560 wide and 430 high, the section 524 x 284; the warning
    // at the top, the bottom row's 38 px at the foot, the list between them 10 px from each.
    function test_save_location_layout() {
        win.dest_rows = destinations()
        const section = open(6)
        compare([section.width, section.height], [524, 284])
        const warning = part(section, "warning"), list = part(section, "destination_list")
        const bottom = part(section, "bottom_row")
        compare(warning.text, "救出來的檔案必須寫到另一顆磁碟 —— 寫回原本那顆會蓋掉還沒救出來的資料。")
        compare([warning.font.pixelSize, warning.color.toString(), warning.wrapMode], [11, "#64748b", Text.Wrap])
        compare([warning.y, warning.width], [0, 524])
        compare([list.y, list.width], [warning.height + 10, 524])
        compare(list.y + list.height + 10, bottom.y)
        compare([bottom.y + bottom.height, bottom.width, bottom.height], [284, 524, 38])
        // Three rows need 148 px: at y 0, 51 and 102, each 46 high and as wide as the list.
        const rows = rows_of(section)
        compare(rows.map(r => r.y), [0, 51, 102])
        for (const r of rows)
            compare([r.x, r.width, r.height, r.radius, r.border.width], [0, 524, 46, 8, 1])
        compare(part(list, "vertical_bar").policy, list.height < 148 ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff)
        compare(findChild(section, "empty_note_slot").item, null)
        // The caption, the field taking the spare width, the button at its own width at the right.
        const caption = part(section, "subfolder_caption"), field = part(section, "subfolder_field")
        const button = part(section, "confirm_button")
        compare([caption.text, caption.font.pixelSize, caption.color.toString()], ["子資料夾", 10, "#94a3b8"])
        fuzzyCompare(caption.y + caption.height / 2, 19, 0.01)
        compare([button.text, button.height, button.width], ["使用這個位置", 38, Math.max(120, part(button, "label").implicitWidth + 36)])
        compare(button.x + button.width, 524)
        compare(field.x, caption.width + 8)
        compare(field.x + field.width + 8, button.x)
        compare([field.y, field.height, field.placeholderText], [0, 38, "Velmora"])
        // What accessibility tools see of the section besides the rows: warning, caption, field, button label;
        // of a row its three texts.
        compare(Pixels.accessible_nodes(warning), [[Accessible.StaticText, warning.text]])
        compare(Pixels.accessible_nodes(bottom), [[Accessible.StaticText, "子資料夾"], [Accessible.EditableText, "子資料夾"],
                                                  [Accessible.StaticText, "使用這個位置"]])
        compare(Pixels.accessible_nodes(rows[0]), [[Accessible.StaticText, "C:  DEMO  (NTFS)"],
                                                   [Accessible.StaticText, "可用 10.0 GB / 共 60.0 GB"],
                                                   [Accessible.StaticText, "來源磁碟"]])
    }

    // Rows: the one on the scanned disk greyed with its red tag and no click; a click on another writes its
    // index; the chosen one light blue with a blue frame; a selectable one pale under the pointer.
    function test_save_location_rows() {
        win.dest_rows = destinations()
        const section = open(6)
        const [c, e, f] = rows_of(section)
        mouseMove(panel, 5, 5)
        compare(win.dest_selected, -1)
        for (const r of [c, e, f]) {
            compare(r.color.toString(), "#ffffff")
            compare(r.border.color.toString(), "#e2e8f0")
        }
        compare([part(c, "title").color.toString(), part(c, "icon").colour.toString()], ["#94a3b8", "#94a3b8"])
        compare([part(e, "title").color.toString(), part(e, "icon").colour.toString()], ["#0f172a", "#64748b"])
        for (const r of [c, e]) {
            compare(part(r, "space").color.toString(), "#94a3b8")
            compare([part(r, "title").font.pixelSize, part(r, "title").font.weight, part(r, "space").font.pixelSize], [11, Font.DemiBold, 9])
        }
        const tag = part(c, "tag")
        compare([tag.text, tag.color.toString(), tag.font.pixelSize, tag.font.weight], ["來源磁碟", "#e11d48", 9, Font.DemiBold])
        compare(tag.x + tag.width, 524 - 11)
        // The text column ends 10 px before the tag, or 21 px before the edge without one.
        const column_end = r => part(r, "text_column").x + part(r, "text_column").width
        compare(part(c, "text_column").x, 36)
        compare(column_end(c), tag.x - 10)
        compare(column_end(e), 524 - 21)
        compare(part(e, "tag").width, 0)
        compare(part(c, "icon").y, 15.5)

        mouseClick(c)
        compare(win.dest_selected, -1)
        mouseMove(c, 100, 20)
        compare(c.color.toString(), "#ffffff")
        mouseMove(f, 100, 20)
        tryCompare(f, "color", Qt.color("#f1f5f9"))
        mouseClick(e)
        compare(win.dest_selected, 1)
        compare([e.color.toString(), e.border.color.toString()], ["#eff6ff", "#2563eb"])
        mouseMove(e, 100, 20)
        compare(e.color.toString(), "#eff6ff")
        mouseClick(e)
        compare(win.dest_selected, 1)
        mouseMove(f, 100, 20)
        mouseClick(f)
        compare(win.dest_selected, 2)
        compare([e.color.toString(), e.border.color.toString()], ["#ffffff", "#e2e8f0"])
        compare(f.border.color.toString(), "#2563eb")
        waitForRendering(panel)
        near(Pixels.pixel(f, 4, 23), 0xEF, 0xF6, 0xFF, "the chosen row")
        // An index that names no row highlights none.
        win.dest_selected = 7
        compare(rows_of(section).filter(r => r.selected).length, 0)
        // A long title gives way first, with an ellipsis; the space line and the tag stay whole.
        win.dest_rows = Models.rows([{space: "可用 10.0 GB / 共 60.0 GB", tag: "來源磁碟", root: "C:\\",
                                      title: "C:  " + "非常長的磁碟區標籤".repeat(10) + "  (NTFS)", selectable: false}])
        const cut = rows_of(section)[0]
        verify(part(cut, "title").truncated)
        verify(!part(cut, "space").truncated)
        compare(part(cut, "tag").width, part(cut, "tag").implicitWidth)
    }

    // More rows than fit scroll; none shows the note; a list without rows (or without a model) shows only it.
    function test_save_location_list_and_note() {
        const many = []
        for (let i = 0; i < 10; ++i)
            many.push({space: "可用 1.0 GB / 共 2.0 GB", tag: "", root: "G:\\", title: "G" + i, selectable: true})
        win.dest_rows = Models.rows(many)
        const section = open(6)
        const list = part(section, "destination_list")
        compare(list.contentHeight, 505)
        compare(part(list, "vertical_bar").policy, ScrollBar.AlwaysOn)
        compare(findChild(section, "empty_note_slot").item, null)
        win.dest_rows = Models.rows([])
        compare(rows_of(section).length, 0)
        const note = findChild(section, "empty_note_slot").item
        verify(note !== null)
        compare(note.text, "找不到可以寫入的磁碟區。接上一顆外接硬碟或隨身碟，再按一次「瀏覽」。")
        compare([note.font.pixelSize, note.color.toString(), note.wrapMode, note.width], [10, "#94a3b8", Text.Wrap, 524])
        compare(list.contentHeight, list.height)
        win.dest_rows = []
        verify(findChild(section, "empty_note_slot").item !== null)
        win.dest_rows = destinations()
        compare(findChild(section, "empty_note_slot").item, null)
        compare(rows_of(section).length, 3)
    }

    // The field's text is dest_subfolder both ways and outlives the section; clearing it shows the
    // placeholder. The button is pressable only with a volume chosen and no problem with the name.
    function test_save_location_field_and_button() {
        win.dest_rows = destinations()
        const section = open(6)
        const field = part(section, "subfolder_field"), button = part(section, "confirm_button")
        const confirms = spy.createObject(test, {target: win, signalName: "confirm_destination"})
        compare(field.text, "Velmora")
        compare([button.enabled, button.color.toString(), part(button, "label").color.toString()], [false, "#e2e8f0", "#94a3b8"])
        mouseClick(button)
        compare(confirms.count, 0)

        mouseClick(rows_of(section)[1])
        compare([button.enabled, button.color.toString()], [true, "#2563eb"])
        // Edited: every change of the text is a change of dest_subfolder.
        field.remove(0, field.length)
        compare(win.dest_subfolder, "")
        compare(field.text, "")
        field.insert(0, "救援")
        compare(win.dest_subfolder, "救援")
        field.insert(field.length, "2")
        compare(win.dest_subfolder, "救援2")
        win.dest_subfolder = "2024 照片"
        compare(field.text, "2024 照片")

        // A name the program refuses: its reason below the row, the field's frame red, the button off.
        const list_height = part(section, "destination_list").height
        win.dest_subfolder_problem = "子資料夾只能是一個資料夾名稱。"
        const note = findChild(section, "subfolder_problem_slot").item
        verify(note !== null)
        compare([note.text, note.color.toString(), note.font.pixelSize], ["子資料夾只能是一個資料夾名稱。", "#e11d48", 10])
        compare(note.y, 0)
        compare(findChild(section, "subfolder_problem_slot").y, part(section, "bottom_row").y + 38 + 6)
        compare(part(section, "subfolder_problem_slot").y + note.height, section.height)
        verify(part(section, "destination_list").height < list_height)
        compare(part(field, "subfolder_frame").border.color.toString(), "#e11d48")
        compare(button.enabled, false)
        mouseClick(button)
        compare(confirms.count, 0)
        win.dest_subfolder_problem = ""
        compare(findChild(section, "subfolder_problem_slot").item, null)
        compare(button.enabled, true)
        mouseClick(button)
        compare(confirms.count, 1)
        // Nothing is written before the call: the choice and the name stay as they were.
        compare([win.dest_selected, win.dest_subfolder], [1, "2024 照片"])

        // Opened again with a fresh list: the name is kept, the choice is not until a row is clicked.
        win.side_panel = 0
        win.dest_selected = -1
        win.dest_rows = destinations()
        win.side_panel = 6
        const again = findChild(panel, "save_location_slot").item
        compare(part(again, "subfolder_field").text, "2024 照片")
        compare(part(again, "confirm_button").enabled, false)
        // Cleared, the placeholder shows and the name is empty.
        part(again, "subfolder_field").clear()
        compare(win.dest_subfolder, "")
        confirms.destroy()
    }
}
