import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtTest

// The side panel filled by the program's own handlers: MainWindow with the real desktop behind it, on the
// demo machine (an NTFS volume C: made by mkntfs and ntfs-3g, a folder volume E:) with further disks whose
// S.M.A.R.T. and NVMe health blocks come from tests/fixtures/make_health_blocks.py. The header's buttons
// open disk health, imaging and settings; a quick scan of C: gives real files for the hex view and a source
// disk for the save location.
TestCase {
    id: test
    name: "SidePanelProgram"
    when: windowShown

    readonly property var health: ({
        ata_good: {kind: "ata", rotation: 7200, thresholds: [[1, 51], [5, 140], [197, 0]],
                   attributes: [[1, 200, 200, 12], [5, 200, 200, 0], [9, 87, 87, 9876], [12, 100, 100, 1180],
                                [194, 114, 100, 36], [197, 200, 200, 0]]},
        ata_warning: {kind: "ata", rotation: 1, thresholds: [[5, 10]],
                      attributes: [[5, 100, 100, 8], [9, 99, 99, 2000], [194, 67, 50, 33], [241, 99, 99, 4882812500]]},
        ata_critical: {kind: "ata", rotation: 5400, thresholds: [[5, 10]],
                       attributes: [[5, 9, 9, 3], [9, 90, 90, 43000], [197, 100, 100, 2]]},
        nvme_good: {kind: "nvme", percentage_used: 40, temperature_k: 318, available_spare: 100, spare_threshold: 10,
                    data_units_written: 2000000, power_on_hours: 5000, power_cycles: 300},
        nvme_warning: {kind: "nvme", percentage_used: 92, available_spare: 100, spare_threshold: 10,
                       temperature_k: 310, power_on_hours: 1234567},
        nvme_critical: {kind: "nvme", critical_warning: 4, available_spare: 100, spare_threshold: 10,
                        percentage_used: 10, temperature_k: 268}
    })
    readonly property var disks: [
        {model: "WDC WD10EZEX", bus: "sata", size: 1e12, health: "ata_good"},
        {model: "Samsung SSD 870", bus: "sata", size: 1e12, health: "ata_warning"},
        {model: "ST4000DM004", bus: "sata", size: 4e12, health: "ata_critical"},
        {model: "Samsung SSD 980 PRO", bus: "nvme", size: 2e12, logical_sector: 4096, health: "nvme_good"},
        {model: "WD_BLACK SN770", bus: "nvme", size: 5e11, health: "nvme_warning"},
        {model: "KIOXIA", bus: "nvme", size: 2.56e11, health: "nvme_critical"},
        {model: "", bus: "usb", removable: true, size: 32e9},
        {model: "Locked", bus: "sata", deny_open: true, size: 5e11, health: "ata_good"},
    ]
    // Besides the demo's C: (on disk 0) and E: (a folder): a second volume on the scanned disk, an external one.
    readonly property var volumes: [
        {letter: "D", disk: 0, offset: 66060288, length: 1048576, label: "DATA", filesystem: "NTFS",
         total_bytes: 1048576, free_bytes: 524288},
        {letter: "G", folder: "g", label: "外接", filesystem: "exFAT", drive_type: "removable",
         total_bytes: 64e9, free_bytes: 60e9},
    ]

    property var win: null
    property string folder: ""

    function start(rescue, system) {
        Program.watch()
        const extra = {health: health, disks: disks, volumes: volumes}
        if (system !== undefined)
            extra.system = system
        folder = Program.machine(extra)
        verify(folder !== "", "the demo machine")
        win = Qt.createComponent("qrc:/velmora/desktop/ui/MainWindow.qml").createObject(null)
        verify(Program.start(win, rescue))
        win.visible = true
        if (rescue)
            tryCompare(win, "height", 800)
    }

    function cleanup() {
        if (win)
            Program.finish(win)
        win = null
        compare(Program.warnings(), [])
    }

    function child(item, name) {
        const found = findChild(item, name)
        verify(found !== null, name)
        return found
    }

    function section(slot) {
        const panel = child(win.contentItem, "side_panel_slot").item
        verify(panel !== null, "the side panel")
        return child(panel, slot).item
    }

    function instances(repeater) {
        const out = []
        for (let i = 0; i < repeater.count; ++i)
            out.push(repeater.itemAt(i))
        return out
    }

    // ---- disk health ----

    // Every level of ATA and NVMe disks, a disk that has no S.M.A.R.T. and one that gives no report, as the
    // handler reads them from the disks' own health blocks; cards in drive-number order.
    function test_health_cards_of_every_level() {
        start(false)
        mouseClick(child(win.contentItem, "health_button"))
        compare(win.side_panel, 1)
        const cards = instances(child(section("disk_health_slot"), "cards"))
        const neutral = ["#64748b", "#f1f5f9"]
        const expected = [
            ["Velmora Demo Disk (SATA)", "健康", ["#10b981", "#ecfdf5"], ["溫度 36°C", "通電 12,000 小時", "重配磁區 0", ""]],
            ["WDC WD10EZEX (SATA)", "健康", ["#10b981", "#ecfdf5"], ["溫度 36°C", "通電 9,876 小時", "重配磁區 0", ""]],
            ["Samsung SSD 870 (SATA)", "注意", ["#f59e0b", "#fffbeb"], ["溫度 33°C", "通電 2,000 小時", "重配磁區 8", "累計寫入 2.5 TB"]],
            ["ST4000DM004 (SATA)", "危險", ["#e11d48", "#fff1f2"], ["", "通電 43,000 小時", "重配磁區 3", ""]],
            ["Samsung SSD 980 PRO (NVME)", "健康", ["#10b981", "#ecfdf5"], ["溫度 45°C", "通電 5,000 小時", "", "累計寫入 1.0 TB"]],
            ["WD_BLACK SN770 (NVME)", "注意", ["#f59e0b", "#fffbeb"], ["溫度 37°C", "通電 1,234,567 小時", "", "累計寫入 0.0 TB"]],
            ["KIOXIA (NVME)", "危險", ["#e11d48", "#fff1f2"], ["溫度 -5°C", "通電 0 小時", "", "累計寫入 0.0 TB"]],
            ["未知型號 (USB)", "", neutral, ["", "", "", ""]],
            ["Locked (SATA)", "不支援", neutral, ["", "", "", ""]],
        ]
        compare(cards.length, expected.length)
        for (let i = 0; i < cards.length; ++i) {
            const [title, word, colours, values] = expected[i]
            const card = cards[i]
            compare(child(card, "title").text, title)
            compare(child(card, "details").text.slice(0, 15), "PhysicalDrive" + i + " ")
            const badge = child(card, "badge")
            compare([badge.text, badge.text_colour.toString(), badge.color.toString()], [word, colours[0], colours[1]], title)
            compare(instances(child(card, "lines")).map(l => l.text), values, title)
            verify(child(card, "summary").text !== "", title)
            compare(card.index, i)
        }
        compare(child(cards[3], "details").text, "PhysicalDrive3 · 3.6 TB · 磁區 512B/512B · HDD")
        compare(child(cards[4], "details").text, "PhysicalDrive4 · 1.8 TB · 磁區 4096B/4096B · SSD")
        compare(child(cards[3], "summary").text, "屬性已跌破原廠門檻：Reallocated Sector Count — 請勿繼續直接讀取此碟，立刻建立映像")
        compare(child(cards[7], "summary").text, "此裝置不支援 S.M.A.R.T.（USB 外接盒的橋接晶片通常會阻擋 ATA 直通指令）")
        compare(child(cards[8], "summary").text, "需要管理員權限才能讀取 S.M.A.R.T.")
        // Nine cards are more than the 600 x 430 card holds: the list scrolls, and starts at the top.
        const list = section("disk_health_slot")
        verify(list.contentHeight > list.height)
        compare(list.contentY, 0)
        compare(child(list, "vertical_bar").policy, ScrollBar.AlwaysOn)
        // Opened again while shown, the cards are built afresh from the disks.
        const model = win.disk_health_rows
        const first = cards[0]
        win.open_panel(1)
        verify(win.disk_health_rows !== model)
        const again = instances(child(section("disk_health_slot"), "cards"))
        compare(again.length, 9)
        verify(again[0] !== first)
        // The header lies under the scrim: a click there closes the panel and opens nothing.
        const opened = win.disk_health_rows
        mouseClick(child(win.contentItem, "settings_button"))
        compare(win.side_panel, 0)
        compare(win.disk_health_rows, opened)
    }

    // Without administrator rights no disk is asked for its health: every card says so, in neutral colours.
    function test_health_without_rights() {
        start(false, {elevated: false})
        win.open_panel(1)
        const cards = instances(child(section("disk_health_slot"), "cards"))
        compare(cards.length, 9)
        for (const card of cards) {
            const badge = child(card, "badge")
            compare([badge.text, badge.text_colour.toString(), badge.color.toString()], ["需權限", "#64748b", "#f1f5f9"])
            compare(child(card, "summary").text, "需要管理員權限才能讀取 S.M.A.R.T.")
            compare(instances(child(card, "lines")).map(l => l.text), ["", "", "", ""])
        }
    }

    // A card's button answers with the notice and starts nothing; the imaging section only explains, and
    // neither it nor the settings touch the health cards.
    function test_imaging_notice() {
        start(false)
        mouseClick(child(win.contentItem, "health_button"))
        const model = win.disk_health_rows
        const cards = instances(child(section("disk_health_slot"), "cards"))
        mouseClick(child(cards[1], "image_button"))
        compare([win.toast_text, win.toast_kind], ["磁碟映像功能將在下一版接上介面，核心已就緒。", 0])
        compare(win.side_panel, 1)
        const serial = win.toast_serial
        win.close_panel()
        mouseClick(child(win.contentItem, "imaging_button"))
        compare(win.side_panel, 5)
        const imaging = section("disk_imaging_slot")
        verify(child(imaging, "imaging_description").text.startsWith("把瀕臨故障的硬碟完整複製成 .IMG 檔"))
        compare(child(imaging, "imaging_hint").text, "請在上方「磁碟健康度」裡選擇要映像的磁碟。")
        compare(win.toast_serial, serial)
        win.close_panel()
        mouseClick(child(win.contentItem, "settings_button"))
        compare(win.side_panel, 3)
        compare(win.disk_health_rows, model)
        // The footer's button closes through the handler.
        mouseClick(child(child(win.contentItem, "side_panel_slot").item, "close_button"))
        compare(win.side_panel, 0)
        compare(child(win.contentItem, "side_panel_slot").item, null)
    }

    // The settings' box shows throttle as the window holds it and writes it back.
    function test_settings_both_ways() {
        start(false)
        win.throttle = true
        mouseClick(child(win.contentItem, "settings_button"))
        const box = child(section("settings_slot"), "throttle_check")
        compare(box.checked, true)
        mouseClick(box)
        compare(win.throttle, false)
    }

    // ---- hex view ----

    function scan_demo_volume() {
        win.select_source("volume:C:")
        win.scan_mode = 0
        win.begin_scan()
        compare(win.current_page, 1, win.toast_text)
        tryCompare(win, "scan_finished", true, 30000)
        tryVerify(() => Program.settled(), 30000)
    }

    function id_of(name) {
        for (let i = 0; i < win.file_rows.count; ++i)
            if (win.file_rows.get(i).name === name)
                return win.file_rows.get(i).id
        return -1
    }

    function utf8(text) {
        const out = []
        for (const ch of text) {
            const c = ch.codePointAt(0)
            if (c < 0x80)
                out.push(c)
            else if (c < 0x800)
                out.push(0xC0 | c >> 6, 0x80 | c & 63)
            else
                out.push(0xE0 | c >> 12, 0x80 | c >> 6 & 63, 0x80 | c & 63)
        }
        return out
    }

    // One line of 16 bytes, as the hex view's format has it: offset, two halves of 23 columns, the text.
    function hex_row(offset, bytes) {
        const hex = bytes.map(b => (b < 16 ? "0" : "") + b.toString(16).toUpperCase())
        const half = list => (list.join(" ") + " ".repeat(23)).slice(0, 23)
        const text = bytes.map(b => b >= 0x20 && b <= 0x7E ? String.fromCharCode(b) : ".").join("")
        return ("0000000" + offset.toString(16).toUpperCase()).slice(-8) + "  " + half(hex.slice(0, 8)) + "  "
               + half(hex.slice(8)) + "  |" + text + "|"
    }

    // The demo's 預算.csv, 5 KB of known text: its first 4,096 bytes as 256 lines under the column header,
    // exactly as its bytes stand on the disk, with the information line and the verdict of the real preview.
    function test_hex_of_a_real_file() {
        start(false)
        scan_demo_volume()
        const id = id_of("預算.csv")
        verify(id >= 0, "預算.csv is listed")
        win.show_hex(id)
        compare(win.side_panel, 4)
        const lines_of = model => {
            const out = []
            for (let i = 0; i < model.count; ++i)
                out.push(model.get(i).display)
            return out
        }
        const rows = []
        for (let i = 0; i < 400; ++i)
            rows.push("項目" + i + "," + i * 137)
        const bytes = utf8("項目,金額\n" + rows.join("\n")).slice(0, 4096)
        const expected = ["OFFSET    00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F   ASCII"]
        for (let at = 0; at < 4096; at += 16)
            expected.push(hex_row(at, bytes.slice(at, at + 16)))
        compare(lines_of(win.hex_lines), expected)

        const panel = child(win.contentItem, "side_panel_slot").item
        compare(child(panel, "panel_title").text, "Hex 檢視器 — 預算.csv")
        const info = win.hex_info.match(/^位移 0x([0-9A-F]{10}) · LBA ([0-9,]+) · 磁區 512 bytes · 已讀 4096 bytes$/)
        verify(info !== null, win.hex_info)
        compare(Number.parseInt(info[2].replace(/,/g, "")), Math.floor(Number.parseInt(info[1], 16) / 512))
        compare(child(panel, "panel_subtitle").text, win.hex_info)
        const hex = section("hex_view_slot")
        compare(child(hex, "info_line").text, win.hex_info)
        const list = child(hex, "line_list")
        compare(list.contentHeight, 257 * 17)
        const made = list.contentItem.children
        for (let i = 0; i < made.length; ++i)
            if (made[i].objectName === "hex_line")
                compare(made[i].text, expected[made[i].index])
        verify(/^\S+ \d+% — .*叢集配置表 \(Data Runs\) 可用/.test(win.hex_verdict), win.hex_verdict)
        compare(child(panel, "verdict").text, win.hex_verdict)

        // A picture's first bytes carry its signature, and the verdict says so.
        win.show_hex(id_of("生日.jpg"))
        compare(child(panel, "panel_title").text, "Hex 檢視器 — 生日.jpg")
        compare(win.hex_lines.get(1).display.slice(0, 18), "00000000  FF D8 FF")
        verify(win.hex_verdict.indexOf("標頭特徵完整") > 0, win.hex_verdict)
        compare(child(panel, "verdict").text, win.hex_verdict)

        // A file kept inside its MFT record has no place of its own on the disk: the error, no information
        // line, and "讀取失敗" as the verdict.
        win.show_hex(id_of("讀我.txt"))
        compare(win.side_panel, 4)
        compare(win.hex_lines.count, 1)
        verify(win.hex_lines.get(0).display.indexOf("常駐於 MFT 記錄內") >= 0, win.hex_lines.get(0).display)
        compare([win.hex_info, win.hex_verdict], ["", "讀取失敗"])
        compare(child(panel, "verdict").text, "讀取失敗")
        const only = child(section("hex_view_slot"), "hex_line")
        compare([only.index, only.color.toString()], [0, "#6ee7b7"])
    }

    // ---- save location ----

    function field_text(field, text) {
        field.remove(0, field.length)
        field.insert(0, text)
    }

    // In the rescue environment after a scan of C:: the volumes on the scanned disk are listed but marked and
    // not selectable; the button waits for a choice; the subfolder field refuses names that could lead
    // anywhere but one folder below the volume's root, and a good one is made on the chosen volume.
    function test_destinations() {
        start(true)
        scan_demo_volume()
        win.choose_destination()
        compare(win.side_panel, 6)
        const place = section("save_location_slot")
        const rows = instances(child(place, "destination_rows"))
        compare(rows.map(r => [r.title, r.tag, r.selectable]),
                [["C:  DEMO  (NTFS)", "來源磁碟", false], ["D:  DATA  (NTFS)", "來源磁碟", false],
                 ["E:  BACKUP  (NTFS)", "", true], ["G:  外接  (exFAT)", "", true]])
        compare(child(rows[1], "tag").color.toString(), "#e11d48")
        compare(child(rows[0], "title").color.toString(), "#94a3b8")
        compare(child(rows[2], "title").color.toString(), "#0f172a")
        const field = child(place, "subfolder_field"), button = child(place, "confirm_button")
        compare(field.text, "Velmora")
        compare(button.enabled, false)
        mouseClick(rows[0])
        mouseClick(rows[1])
        compare([win.dest_selected, button.enabled], [-1, false])
        mouseClick(rows[2])
        compare([win.dest_selected, button.enabled], [2, true])
        compare(rows[2].border.color.toString(), "#2563eb")

        for (const bad of ["..", "照片\\2024", "a/b", "x:y", "CON", "lpt1.txt", "名稱.", "名稱 .", "a*b", "<b>", "?"]) {
            field_text(field, bad)
            compare(win.dest_subfolder, bad)
            const note = child(place, "subfolder_problem_slot").item
            verify(note !== null, bad)
            verify(note.text.startsWith("子資料夾只能是一個資料夾名稱："), bad)
            compare(button.enabled, false, bad)
            compare(child(field, "subfolder_frame").border.color.toString(), "#e11d48")
        }
        // Asked all the same, the handler refuses by the same rule and leaves the section open.
        win.confirm_destination()
        compare(win.side_panel, 6)
        compare(win.toast_kind, 2)
        compare(win.toast_text, child(place, "subfolder_problem_slot").item.text)

        // Blank and slash-trimmed names are fine: the root itself, or the one folder.
        for (const good of ["", "  ", "\\救援\\", "2024 照片"]) {
            field_text(field, good)
            compare(child(place, "subfolder_problem_slot").item, null, "'" + good + "'")
            compare(button.enabled, true)
        }
        field_text(field, "救援 2024")
        mouseClick(button)
        compare(win.side_panel, 0, win.toast_text)
        verify(Program.exists(folder + "/e/救援 2024"), "the folder is made on E:")
        compare(win.dest_path, "E:\\救援 2024")
        compare(win.dest_subfolder, "救援 2024")

        // Opened again: a fresh list and no choice; the name as it was.
        win.choose_destination()
        const again = section("save_location_slot")
        compare(child(again, "subfolder_field").text, "救援 2024")
        compare(child(again, "confirm_button").enabled, false)
        compare(win.dest_selected, -1)
    }
}
