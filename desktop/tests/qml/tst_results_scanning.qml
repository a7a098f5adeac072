import QtQuick
import QtQuick.Window
import QtTest
import "qrc:/velmora/desktop/ui"

// The results page while a scan of the demo volume still runs over a slow disk (every MiB's first sector
// takes a second longer to read): the scanning bar with the scan's phase, percentage and counts, pausing and
// continuing, the table's files listed while the deep pass goes on and its finds added under a scroll
// position that stays, and a scan stopped from the bar.
TestCase {
    id: test
    name: "ResultsWhileScanning"
    when: windowShown

    property var win: null

    function init() {
        win = Qt.createComponent("qrc:/velmora/desktop/ui/MainWindow.qml").createObject(null)
        verify(win !== null)
        verify(Program.start(win))
        Program.slow_disk(1000)
        win.visible = true
    }

    function cleanup() {
        Animations.release()
        Program.finish(win)
        win = null
        verify(Program.demo_disk_unchanged(), "the scanned disk changed")
    }

    function page() { return findChild(win.contentItem, "results_page") }
    function item(name) {
        const found = findChild(page(), name)
        verify(found !== null, name)
        return found
    }
    function bar() { return item("scanning_bar_slot").item }

    // Starts a scan of C: and opens the results while it runs.
    function scan_and_show(mode) {
        win.select_source("volume:C:")
        win.scan_mode = mode
        win.begin_scan()
        compare(win.current_page, 1)
        tryCompare(win, "scanning", true, 30000)
        win.show_results()
        compare(win.current_page, 2)
        verify(bar() !== null)
    }

    function test_the_scanning_bar_follows_the_running_scan() {
        scan_and_show(2)
        const slot = item("scanning_bar_slot")
        compare(Qt.rect(slot.x, slot.y, slot.width, slot.height), Qt.rect(14, 58, 1152, 44))
        const main_row = item("main_row")
        compare(main_row.y, 112)
        compare(main_row.height, page().height - 126)

        // The table's files are listed while the deep pass goes on.
        tryVerify(() => win.scan_phase === "深層掃描 — 比對檔案特徵" && win.file_rows.count >= 15, 30000)
        verify(win.scanning)
        const phase = findChild(bar(), "phase"), counts = findChild(bar(), "counts")
        compare(phase.text, win.scan_phase + " " + bar().percent_text(win.scan_percent) + "%")
        compare(counts.text, "已找到 " + win.found_text + "　剩餘 " + win.remaining_text)
        const track = findChild(bar(), "track"), fill = findChild(bar(), "fill")
        // The bar's 200 ms run on the test's clock, between two polls.
        Animations.drive()
        tryVerify(() => {
            Animations.advance(200)
            return Math.abs(fill.width - track.width * win.scan_percent / 100) < 0.01
        }, 20000, "the bar shows the per cent")
        Animations.release()
        // The cells in their row: 12 px in, 12 px apart, the stop button 10 px from the right end.
        compare(phase.x, 39)
        compare(track.x, phase.x + phase.width + 12)
        compare(counts.x, track.x + track.width + 12)
        const pause = findChild(bar(), "pause_button"), stop = findChild(bar(), "stop_button")
        compare(stop.x + stop.width, 1152 - 10)
        compare(pause.y, 5)
        compare(pause.text, "暫停")
        compare(pause.icon, "pause")
        compare(stop.text, "停止")
        grabImage(win.contentItem).save(Program.shot_path("results-scanning.png"))

        // Pausing: the button turns into "continue"; the bar stays while the scan waits.
        mouseClick(pause)
        tryCompare(win, "scan_paused", true, 30000)
        compare(pause.text, "繼續")
        compare(pause.icon, "play")
        compare(win.scanning, true)
        verify(bar() !== null)
        compare(phase.text, "已暫停 " + bar().percent_text(win.scan_percent) + "%")
        mouseClick(pause)
        tryCompare(win, "scan_paused", false, 30000)
        compare(pause.text, "暫停")
        compare(pause.icon, "pause")

        // The deep pass's finds come into a list scrolled down: it stays where it was.
        const list = item("file_list")
        const listed = win.file_rows.count
        list.position = 44 * 5 + 7
        compare(list.position, 44 * 5 + 7)
        tryVerify(() => !win.scanning, 60000, "the scan did not end")
        tryVerify(() => Program.settled(), 30000)
        verify(win.file_rows.count > listed, win.file_rows.count + " after " + listed)
        compare(list.position, 44 * 5 + 7)
        compare(item("result_count").text, "可救援的檔案  " + win.result_count_text)

        // The bar goes with the scan and the main row closes the gap.
        compare(item("scanning_bar_slot").item, null)
        compare(main_row.y, 58)
        compare(main_row.height, page().height - 72)
    }

    function test_a_scan_stopped_from_the_bar() {
        scan_and_show(1)
        Program.take_toasts()
        mouseClick(findChild(bar(), "stop_button"))
        compare(Program.take_toasts()[0], ["正在停止掃描…", 2])
        tryCompare(win, "scanning", false, 30000)
        compare(item("scanning_bar_slot").item, null)
        tryCompare(win, "scan_finished", true, 30000)
        compare(win.scan_phase, "已停止")
        compare(win.current_page, 2)
        compare(item("main_row").y, 58)
    }
}
