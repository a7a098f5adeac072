import QtQuick
import QtQuick.Window
import QtTest

// The scan page in the real MainWindow: its column, the six figures sharing the row, the bar and its
// animation, the disk-damage notice and the buttons, first from values the test writes and then driven by
// a real deep scan of the demo disk, slowed down and with unreadable sectors, through the real handlers.
TestCase {
    id: test
    name: "ScanPage"
    when: windowShown

    property var win: null

    Component { id: spy; SignalSpy {} }

    readonly property string advice: " —— 這顆磁碟有物理損壞，建議改用「磁碟映像」先完整複製一份。"

    function init() {
        failOnWarning(/qrc:\/velmora\//)
    }

    function cleanup() {
        Animations.release()
        if (win)
            Program.finish(win)
        win = null
    }

    function open(machine, width, height) {
        const component = Qt.createComponent("qrc:/velmora/desktop/ui/MainWindow.qml")
        compare(component.status, Component.Ready, component.errorString())
        win = component.createObject(null, {width: width || 1180, height: height || 760})
        verify(win !== null)
        if (machine) {
            Program.use_machine(machine)
            verify(Program.start(win))
        }
        win.visible = true
    }

    function page() {
        return findChild(win.contentItem, "scan_page_slot").item
    }

    function child(name, within) {
        const found = findChild(within || page(), name)
        verify(found !== null, name)
        return found
    }

    function tile(i) {
        return child("tile_" + i)
    }

    function near(actual, expected, what) {
        const e = Qt.color(expected)
        const ok = Math.abs(actual.r - e.r) <= 2 / 255 && Math.abs(actual.g - e.g) <= 2 / 255
                   && Math.abs(actual.b - e.b) <= 2 / 255
        verify(ok, what + ": " + actual + " is not " + expected)
    }

    // The figures a poll writes, as the test gives them.
    function running(values) {
        const v = {scan_phase: "深層掃描 — 比對檔案特徵", scan_status: "正在比對 12.5 MB / 64.0 MB",
                   scan_percent: 25, speed_text: "21.3 MB/s", found_text: "1,234", deleted_found_text: "56",
                   elapsed_text: "00:00:12", remaining_text: "00:00:21", bad_sectors_text: ""}
        for (const k in values)
            v[k] = values[k]
        for (const k in v)
            win[k] = v[k]
    }

    function test_column_data() {
        return [{tag: "1000", width: 1000}, {tag: "1180", width: 1180}, {tag: "1280", width: 1280}]
    }

    function test_column(data) {
        open(null, data.width, 760)
        win.current_page = 1
        running({})
        const c = data.width - 44, h = 706
        const header = child("header"), title = child("title"), status = child("status")
        compare(title.text, "深層掃描 — 比對檔案特徵")
        compare(title.font.pixelSize, 21)
        compare(title.font.weight, Font.ExtraBold)
        compare(title.horizontalAlignment, Text.AlignHCenter)
        compare(status.text, "正在比對 12.5 MB / 64.0 MB")
        compare(status.font.pixelSize, 11)
        compare(status.color, "#64748b")
        const t = Math.ceil(title.implicitHeight) + 4 + Math.ceil(status.implicitHeight)
        compare(header.height, t)
        for (const item of [header, title, status])
            compare(item.width, c)

        // The cells stand 16 px apart in a column centred in the page.
        const top = 22 + (h - 44 - (t + 158)) / 2
        const track = child("progress_track"), row = child("tiles_row"), buttons = child("button_row")
        compare([header.x, header.y], [22, top])
        compare([track.x, track.y, track.width, track.height], [22, top + t + 16, c, 10])
        compare(track.color, "#e2e8f0")
        compare(track.radius, 5)
        compare([row.x, row.y, row.width, row.height], [22, track.y + 26, c, 62])
        compare(buttons.y, row.y + 78)
        compare(findChild(page(), "damage_slot").item, null)

        // The fill is the done part of the track.
        const fill = child("progress_fill")
        tryCompare(fill, "width", c / 4)
        compare(fill.color, "#2563eb")

        // Skipped sectors add the 36 px notice and a gap; the column moves up by half of that.
        win.bad_sectors_text = "已跳過 1,234 處壞軌"
        const notice = child("damage_slot")
        verify(notice.item !== null)
        compare([notice.x, notice.y, notice.width, notice.height], [22, row.y + 78, c, 36])
        compare(row.y, track.y + 26)
        compare(header.y, top - 26)
        compare(buttons.y, row.y + 78 + 52)
        const text = child("text", notice.item)
        compare(text.text, "已跳過 1,234 處壞軌" + test.advice)
        compare(text.x, 12)
        compare(text.height, 36)
        compare(text.color, "#92400e")
        compare(text.font.pixelSize, 11)
        compare(text.wrapMode, Text.NoWrap)
        compare(text.elide, Text.ElideNone)
        compare(notice.item.color, "#fffbeb")
        compare(notice.item.radius, 10)
        compare(notice.item.border.width, 0)
        win.bad_sectors_text = ""
        compare(notice.item, null)
        compare(header.y, top)
    }

    // A page lower than its column: the column starts 22 px down and runs on past the bottom.
    function test_low_page() {
        open(null, 1180, 760)
        running({bad_sectors_text: "已跳過 1 處壞軌"})
        const component = Qt.createComponent("qrc:/velmora/desktop/ui/ScanPage.qml")
        const low = component.createObject(win.contentItem, {root: win, width: 800, height: 200})
        const header = findChild(low, "header"), buttons = findChild(low, "button_row")
        compare(header.y, 22)
        compare(buttons.y + 38, 22 + low.column_height)
        verify(buttons.y + 38 > 200)
        low.destroy()
    }

    function test_tiles_data() {
        return [
            {tag: "short figures", found: "12", elapsed: "00:00:01"},
            {tag: "a long count", found: "1,234,567,890", elapsed: "00:00:01"},
            {tag: "empty figures", found: "", elapsed: ""},
        ]
    }

    // Each tile takes its wider text plus 22 px, and the row's spare width in equal shares.
    function test_tiles(data) {
        open(null, 1180, 760)
        win.current_page = 1
        running({found_text: data.found, elapsed_text: data.elapsed})
        const c = 1180 - 44
        const tiles = [0, 1, 2, 3, 4, 5].map(tile)
        compare(tiles.map(t => child("caption", t).text), ["進度", "速度", "已找到", "其中已刪除", "已經過", "剩餘"])
        compare(tiles.map(t => child("value", t).text),
                ["25%", "21.3 MB/s", data.found, "56", data.elapsed, "00:00:21"])
        const naturals = tiles.map(t => Math.ceil(Math.max(child("caption", t).implicitWidth,
                                                           child("value", t).implicitWidth)) + 22)
        const share = (c - 60 - naturals.reduce((a, b) => a + b, 0)) / 6
        verify(share > 0)
        let x = 0
        for (let i = 0; i < 6; ++i) {
            const t = tiles[i]
            fuzzyCompare(t.width, naturals[i] + share, 1e-9, "tile " + i)
            fuzzyCompare(t.x, x, 1e-9, "tile " + i)
            x += t.width + 12
            compare(t.height, 62)
            compare(t.radius, 14)
            compare(t.border.color, "#e2e8f0")
            const caption = child("caption", t), value = child("value", t)
            compare([caption.x, value.x], [11, 11])
            compare(caption.font.pixelSize, 10)
            compare(caption.color, "#94a3b8")
            compare(value.font.pixelSize, 15)
            compare(value.font.weight, Font.ExtraBold)
            compare(value.color, i === 3 ? "#e11d48" : "#0f172a", "tile " + i)
            compare(value.y, caption.y + Math.ceil(caption.implicitHeight) + 3)
            fuzzyCompare(caption.y + (Math.ceil(caption.implicitHeight) + 3 + Math.ceil(value.implicitHeight)) / 2,
                         31, 0.51)
        }
        fuzzyCompare(x - 12, c, 1e-9)
        // A wider window widens every tile by the same amount.
        const before = tiles.map(t => t.width)
        win.width = 1280
        tryCompare(child("tiles_row"), "width", 1280 - 44)
        for (let i = 0; i < 6; ++i)
            fuzzyCompare(tiles[i].width - before[i], 100 / 6, 1e-9)
        compare(Pixels.accessible_nodes(tiles[2]), [[Accessible.StaticText, "已找到"],
                                                    [Accessible.StaticText, data.found]])
    }

    // With more figures than room, the tiles keep their natural widths and the row runs on.
    function test_tiles_without_room() {
        open(null, 940, 620)
        win.current_page = 1
        running({found_text: "1,234,567,890,123,456,789", speed_text: "123,456,789.0 MB/s",
                 elapsed_text: "123,456:00:00", remaining_text: "123,456:00:00",
                 deleted_found_text: "1,234,567,890,123"})
        for (let i = 0; i < 6; ++i) {
            const t = tile(i)
            compare(t.width, t.natural_width)
        }
    }

    function test_percent_data() {
        return [
            {tag: "0", percent: 0, text: "0%"},
            {tag: "7", percent: 7, text: "7%"},
            {tag: "42.46", percent: 42.46, text: "42.5%"},
            {tag: "42.45 rounds up", percent: 42.45, text: "42.5%"},
            {tag: "0.05", percent: 0.05, text: "0.1%"},
            {tag: "99.96", percent: 99.96, text: "100%"},
            {tag: "100", percent: 100, text: "100%"},
        ]
    }

    function test_percent(data) {
        open(null, 1180, 760)
        win.current_page = 1
        win.scan_percent = data.percent
        compare(child("value", tile(0)).text, data.text)
        // Before any poll the other figures are empty and every tile keeps its height.
        compare(child("value", tile(1)).text, "")
        compare(tile(5).height, 62)
    }

    function test_fill_moves_in_200_ms() {
        open(null, 1180, 760)
        win.current_page = 1
        const fill = child("progress_fill"), c = 1136
        // The animations' clock is the test's: the bar is seen at any point of its 200 ms.
        Animations.drive()
        compare(fill.width, 0)
        win.scan_percent = 20
        Animations.advance(200)
        compare(fill.width, c * 0.2)
        // At an even pace from where it is to the new per cent.
        win.scan_percent = 60
        Animations.advance(0)
        compare(fill.width, c * 0.2)
        Animations.advance(100)
        fuzzyCompare(fill.width, c * 0.4, 0.01)
        Animations.advance(99)
        verify(fill.width < c * 0.6, fill.width)
        Animations.advance(1)
        compare(fill.width, c * 0.6)
        win.scan_percent = 100
        Animations.advance(200)
        compare(fill.width, c)
        Animations.release()
        waitForRendering(win.contentItem)
        near(Pixels.pixel(fill, c - 20, 5), "#2563eb", "the full bar")
    }

    function test_buttons() {
        open(null, 1180, 760)
        win.current_page = 1
        running({})
        const pause = child("pause_button"), stop = child("stop_button"), results = child("results_button")
        const row = child("button_row")
        compare([pause.icon, pause.text], ["pause", "暫停"])
        compare([stop.icon, stop.text], ["stop", "停止"])
        compare(results.text, "邊掃邊看結果")
        win.scan_paused = true
        compare([pause.icon, pause.text], ["play", "繼續"])
        win.scan_finished = true
        compare(results.text, "查看結果")
        // Side by side 10 px apart, the group in the middle of the column, tops at the row's top.
        compare(stop.x, pause.x + pause.width + 10)
        compare(results.x, stop.x + stop.width + 10)
        compare(row.width, pause.width + stop.width + results.width + 20)
        compare(row.x, 22 + (1136 - row.width) / 2)
        compare([pause.y, stop.y, results.y], [0, 0, 0])
        compare([pause.width, stop.width, results.width],
                [pause.implicitWidth, stop.implicitWidth, results.implicitWidth])
        verify(results.width >= 120)

        const raised = ["toggle_pause", "stop_scan", "show_results"].map(
            s => spy.createObject(test, {target: win, signalName: s}))
        for (const b of [pause, stop])
            mouseClick(b)
        compare(raised.map(s => s.count), [1, 1, 0])
        // The buttons change nothing themselves; the labels follow the properties.
        compare(pause.text, "繼續")
        mouseClick(results)
        compare(raised[2].count, 1)
        for (const s of raised)
            s.destroy()
    }

    function test_accessibility() {
        open(null, 1180, 760)
        win.current_page = 1
        running({bad_sectors_text: "已跳過 1 處壞軌"})
        const names = Pixels.accessible_nodes(page()).map(n => n[1])
        compare(names, ["深層掃描 — 比對檔案特徵", "正在比對 12.5 MB / 64.0 MB",
                        "進度", "25%", "速度", "21.3 MB/s", "已找到", "1,234", "其中已刪除", "56",
                        "已經過", "00:00:12", "剩餘", "00:00:21", "已跳過 1 處壞軌" + test.advice,
                        "暫停", "停止", "邊掃邊看結果"])
        // A status too long for the column stays on one line, cut with "…".
        win.scan_status = "正在比對 ".repeat(200)
        verify(child("status").truncated)
    }

    // ---- a real scan ----

    // A deep scan of the demo disk, each MiB slowed down, with an unreadable run in its third MiB: the
    // page shows what the poll writes, the notice appears, and pause, continue, the results and stop go
    // through the real handlers.
    function test_a_real_scan_of_a_damaged_disk() {
        const machine = Program.demo_machine()
        const faults = Program.slow_faults(1500)
        faults.unshift({lba: 2 * 2048 + 100, count: 16, code: 23})
        machine.disks[0].faults = faults
        open(machine, 1180, 760)
        const source = findChild(win.contentItem, "source_page_slot").item
        const disk = findChild(source, "source_row_1")
        compare(disk.row_id, "physical:0")
        mouseClick(disk, 300, 28)
        compare(win.scan_mode, 1)
        mouseClick(findChild(source, "start_button"))
        compare(win.current_page, 1)
        compare(win.toast_text, "掃描已開始")

        tryCompare(win, "scan_phase", "深層掃描 — 比對檔案特徵", 20000)
        const title = child("title"), status = child("status"), fill = child("progress_fill")
        compare(title.text, win.scan_phase)
        tryVerify(() => win.scan_percent > 0, 20000, "the scan moves")
        // Every figure is the window's value, as the poll has just written it.
        const check_figures = () => {
            compare(status.text, win.scan_status)
            const values = [0, 1, 2, 3, 4, 5].map(i => child("value", tile(i)).text)
            compare(values.slice(1), [win.speed_text, win.found_text, win.deleted_found_text, win.elapsed_text,
                                      win.remaining_text])
            compare(values[0], String(Math.round(win.scan_percent * 10) / 10) + "%")
            verify(/^[0-9]{2,}:[0-5][0-9]:[0-5][0-9]$/.test(values[4]), values[4])
        }
        check_figures()
        // The bar catches up with every poll: its 200 ms run on the test's clock, between two polls.
        Animations.drive()
        tryVerify(() => {
            Animations.advance(200)
            return Math.abs(fill.width - child("progress_track").width * win.scan_percent / 100) < 0.01
        }, 20000, "the bar shows the per cent")
        Animations.release()

        // The damaged run: the notice joins the column with the count the poll gives.
        tryVerify(() => win.bad_sectors_text !== "", 20000, "sectors are skipped")
        verify(/^已跳過 [0-9,]+ 處壞軌$/.test(win.bad_sectors_text), win.bad_sectors_text)
        const notice = child("damage_slot")
        verify(notice.item !== null)
        compare(child("text", notice.item).text, win.bad_sectors_text + test.advice)
        compare(child("button_row").y, child("tiles_row").y + 78 + 52)
        check_figures()

        // Pause and continue.
        const pause = child("pause_button")
        mouseClick(pause)
        tryCompare(win, "scan_paused", true, 30000)
        compare([pause.icon, pause.text, title.text], ["play", "繼續", "已暫停"])
        const found = win.found_text
        wait(600)
        compare(win.scan_paused, true)
        mouseClick(pause)
        tryCompare(win, "scan_paused", false, 30000)
        compare([pause.icon, pause.text], ["pause", "暫停"])
        tryCompare(title, "text", "深層掃描 — 比對檔案特徵")
        compare(child("results_button").text, "邊掃邊看結果")

        // The results while the scan goes on, then stop.
        mouseClick(child("results_button"))
        compare(win.current_page, 2)
        compare(win.scanning, true)
        win.current_page = 1
        mouseClick(child("stop_button"))
        compare(win.toast_text, "正在停止掃描…")
        tryCompare(win, "current_page", 2, 20000)
        compare(win.scan_finished, true)
        compare(win.scan_phase, "已停止")
        verify(Program.demo_disk_unchanged(), "the scanned disk is unchanged")
    }
}
