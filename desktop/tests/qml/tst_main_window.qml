import QtQuick
import QtQuick.Window
import QtTest

// MainWindow on its own, before any program code has touched it: the contract's first values, callbacks
// that nobody answers, the header, the page host, the side panel, the rescue-tools bar and the toast.
TestCase {
    id: test
    name: "MainWindow"
    when: windowShown

    property var win: null

    function init() {
        const component = Qt.createComponent("qrc:/velmora/desktop/ui/MainWindow.qml")
        compare(component.status, Component.Ready, component.errorString())
        win = component.createObject(null)
        verify(win !== null)
    }

    function cleanup() {
        win.destroy()
        win = null
    }

    function test_initial_values() {
        const expected = {
            detail_file_id: -1, type_filter: 0, dest_subfolder: "Velmora", dest_path: "尚未選擇",
            dest_selected: -1, side_panel: 0, current_page: 0, scan_mode: 2, source_id: "", sort_order: 0,
            throttle: false, version_text: "", toast_text: "", toast_kind: 0, clock_text: "",
            rescue_environment: false, is_admin: false, scanning: false, restoring: false,
            restore_percent: 0.0, scan_percent: 0.0, has_file_details: false, dest_safe: false
        }
        for (const name in expected)
            compare(win[name], expected[name], name)
        compare(win.title, "Velmora")
        compare(win.minimumWidth, 940)
        compare(win.minimumHeight, 620)
        compare(win.width, 1180)
        compare(win.height, 760)
        for (const list of ["type_filter_labels", "dest_rows", "disk_health_rows", "source_rows", "file_rows",
                            "hex_lines", "folder_rows"])
            compare(win[list].length, 0, list)
    }

    function test_callbacks_without_handlers_do_nothing() {
        win.begin_scan()
        win.select_source("volume:C:")
        win.power(true)
        win.launch_tool("cmd")
        win.toggle_file(3)
        compare(win.source_id, "")
        compare(win.toast_text, "")
    }

    // The program's list models, as the pages will see them: roles by name, and the row count.
    function test_models_from_the_test_side() {
        win.source_rows = Models.rows([{id: "volume:C:", title: "DEMO (C:)", health_level: 0},
                                       {id: "physical:0", title: "PhysicalDrive0 — 整碟", health_level: 3}])
        compare(win.source_rows.count, 2)
        compare(win.source_rows.get(1).title, "PhysicalDrive0 — 整碟")
        win.hex_lines = Models.lines(["OFFSET", "00000000"])
        compare(win.hex_lines.get(1).display, "00000000")
        const view = Qt.createQmlObject(
            "import QtQuick; Repeater { delegate: Item { property string shown: model.title } }", win.contentItem)
        view.model = win.source_rows
        compare(view.count, 2)
        compare(view.itemAt(0).shown, "DEMO (C:)")
        view.destroy()
    }

    function test_background() {
        win.visible = true
        waitForRendering(win.contentItem)
        const image = grabImage(win.contentItem)
        compare(image.pixel(10, 100), Qt.rgba(0xF8 / 255, 0xFA / 255, 0xFC / 255, 1))
        compare(image.pixel(win.width - 5, win.height - 5), Qt.rgba(0xF8 / 255, 0xFA / 255, 0xFC / 255, 1))
        compare(image.pixel(600, 20), Qt.rgba(1, 1, 1, 1))
        compare(image.pixel(600, 53), Qt.rgba(0xE2 / 255, 0xE8 / 255, 0xF0 / 255, 1))
        win.visible = false
    }

    Component { id: spy; SignalSpy {} }

    function child(name) {
        return findChild(win.contentItem, name)
    }

    // The item in a page or overlay slot, or null while the slot is empty.
    function slot(name) {
        return child(name + "_slot").item
    }

    function scene(item, x, y) {
        return item.mapToItem(null, x === undefined ? 0 : x, y === undefined ? 0 : y)
    }

    function near(actual, r, g, b, what) {
        const ok = Math.abs(actual.r * 255 - r) <= 2 && Math.abs(actual.g * 255 - g) <= 2
                   && Math.abs(actual.b * 255 - b) <= 2
        verify(ok, what + ": " + actual + " is not " + Qt.rgba(r / 255, g / 255, b / 255, 1))
    }

    function test_header() {
        win.visible = true
        const header = child("header")
        compare(Qt.rect(header.x, header.y, header.width, header.height), Qt.rect(0, 0, 1180, 54))
        const tile = child("logo_tile")
        compare(scene(tile), Qt.point(18, 11))
        compare(tile.width, 32)
        const logo = child("logo")
        compare(scene(logo, logo.glyph_x, logo.glyph_y), Qt.point(24.5, 17.5))
        compare(logo.size, 19)
        compare(logo.name, "logo")
        compare(logo.colour, "#ffffff")
        compare(scene(child("title_column")).x, 60)
        const name = child("product_name")
        compare(name.text, "Velmora")
        compare(name.font.pixelSize, 14)
        compare(name.font.weight, Font.ExtraBold)
        compare(name.color, "#0f172a")
        const caption = child("caption")
        compare(caption.text, "Data Rescue ")
        compare(caption.font.pixelSize, 9)
        compare(caption.color, "#94a3b8")
        win.version_text = "v1.0.0"
        compare(caption.text, "Data Rescue v1.0.0")
        // The name and the caption stacked without a gap, centred in the 54 px.
        compare(caption.y, name.y + name.implicitHeight)
        fuzzyCompare(name.y + (name.implicitHeight + caption.implicitHeight) / 2, 27, 0.51)

        const buttons = ["health_button", "imaging_button", "settings_button"].map(child)
        compare(buttons.map(b => b.icon), ["pulse", "clone", "sliders"])
        compare(buttons.map(b => b.text), ["磁碟健康", "磁碟映像", "設定"])
        for (const b of buttons) {
            compare(scene(b).y, 10)
            compare(b.width, b.implicitWidth)
        }
        compare(scene(buttons[2]).x + buttons[2].width, 1162)
        compare(scene(buttons[1]).x + buttons[1].width + 8, scene(buttons[2]).x)
        compare(scene(buttons[0]).x + buttons[0].width + 8, scene(buttons[1]).x)

        // What accessibility tools see of the header: its texts, the buttons' labels among them.
        compare(Pixels.accessible_nodes(header), [[Accessible.StaticText, "Velmora"],
                                                  [Accessible.StaticText, "Data Rescue v1.0.0"],
                                                  [Accessible.StaticText, "磁碟健康"],
                                                  [Accessible.StaticText, "磁碟映像"],
                                                  [Accessible.StaticText, "設定"]])

        // The tile's gradient runs from blue at the top-left corner to teal at the bottom-right one.
        waitForRendering(win.contentItem)
        for (const [x, y] of [[3, 3], [28, 3], [28, 28]]) {
            const t = (x + y + 1) / 64
            near(Pixels.pixel(tile, x, y), 0x1D + t * (0x2D - 0x1D), 0x4E + t * (0xD4 - 0x4E),
                 0xD8 + t * (0xBF - 0xD8), "the tile at (" + x + ", " + y + ")")
        }

        const panels = spy.createObject(test, {target: win, signalName: "open_panel"})
        for (const b of buttons)
            mouseClick(b)
        compare(panels.count, 3)
        compare([0, 1, 2].map(i => panels.signalArguments[i][0]), [1, 5, 3])
        panels.destroy()
        win.visible = false
    }

    function test_at_the_minimum_size() {
        win.width = 940
        win.height = 620
        compare(scene(child("brand")).x, 18)
        const settings = child("settings_button")
        compare(scene(settings).x + settings.width, 922)
        const area = child("page_area")
        compare(Qt.rect(area.x, area.y, area.width, area.height), Qt.rect(0, 54, 940, 566))
        win.rescue_environment = true  // not shown, so not full screen
        compare(area.height, 520)
    }

    function test_page_host() {
        const area = child("page_area")
        const pages = ["source_page", "scan_page", "results_page"]
        const shown = () => pages.filter(p => slot(p) !== null)
        compare(shown(), ["source_page"])
        const first = slot("source_page")
        compare(first.root, win)
        compare(Qt.rect(first.x, first.y, first.width, first.height), Qt.rect(0, 0, 1180, 706))
        compare(scene(first).y, 54)
        win.current_page = 1
        compare(shown(), ["scan_page"])
        compare(slot("scan_page").height, 706)
        win.current_page = 2
        compare(shown(), ["results_page"])
        for (const other of [3, -1, 7]) {
            win.current_page = other
            compare(shown(), [], "current_page " + other)
        }
        win.current_page = 0
        compare(shown(), ["source_page"])
        // Each showing is a page of its own; what it must keep lives in the window.
        verify(slot("source_page") !== first)
        compare(slot("source_page").root, win)
    }

    function test_side_panel() {
        compare(slot("side_panel"), null)
        for (const section of [1, 2, 3, 4, 5, 6, -1]) {
            win.side_panel = section
            const panel = slot("side_panel")
            verify(panel !== null, "side_panel " + section)
            compare(panel.root, win)
            compare(Qt.rect(scene(panel).x, scene(panel).y, panel.width, panel.height), Qt.rect(0, 0, 1180, 760))
        }
        const before = slot("side_panel")
        win.side_panel = 0
        compare(slot("side_panel"), null)
        win.side_panel = 1
        verify(slot("side_panel") !== before)
    }

    // Bottom to top: the header, the page area, the side panel, the rescue-tools bar, the toast.
    function test_drawing_order() {
        const order = ["header", "page_area", "side_panel_slot", "rescue_tools_slot", "toast_slot"]
        const children = win.contentItem.children
        const index = name => {
            for (let i = 0; i < children.length; ++i)
                if (children[i].objectName === name)
                    return i
            return -1
        }
        const at = order.map(index)
        for (let i = 0; i < at.length; ++i)
            verify(at[i] >= 0 && (i === 0 || at[i] > at[i - 1]), order[i] + " at " + at[i])
        for (let i = 0; i < children.length; ++i)
            compare(children[i].z, 0, children[i].objectName)
    }

    function test_outside_the_rescue_environment() {
        win.visible = true
        compare(win.visibility, Window.Windowed)
        compare(slot("rescue_tools"), null)
        compare(child("page_area").height, 760 - 54)
        win.visible = false
    }

    function test_rescue_tools_bar() {
        win.clock_text = "UTC 13:05"
        win.rescue_environment = true
        win.visible = true
        // Full screen on the 1280 x 800 screen, with the 46 px band along the bottom for the bar.
        tryCompare(win, "visibility", Window.FullScreen)
        tryCompare(win, "width", 1280)
        tryCompare(win, "height", 800)
        const bar = slot("rescue_tools")
        compare(Qt.rect(bar.x, bar.y, bar.width, bar.height), Qt.rect(0, 754, 1280, 46))
        compare(child("page_area").height, 700)
        compare(slot("source_page").height, 700)

        const entries = ["logo_entry", "cmd_entry", "notepad_entry", "diskpart_entry", "reboot_entry",
                         "shutdown_entry"].map(n => findChild(bar, n))
        compare(entries.map(e => e.text), ["Velmora", "命令提示字元", "記事本", "磁碟分割", "重新開機", "關機"])
        compare(entries.map(e => e.icon), ["logo", "", "", "", "", ""])
        compare(entries.map(e => e.danger), [false, false, false, false, false, true])
        for (const e of entries) {
            compare(e.y, 7)
            compare(e.height, 32)
        }
        const separator = findChild(bar, "separator")
        const clock = findChild(bar, "clock")
        const [logo, cmd, notepad, diskpart, reboot, shutdown] = entries
        // The row from x 10 to 20 px before the right edge, 3 px between cells; the spare width halved
        // between the widened first entry and the free space before the clock.
        compare(logo.x, 10)
        compare(shutdown.x + shutdown.width, 1260)
        compare(reboot.x + reboot.width + 3, shutdown.x)
        compare(clock.x + clock.width + 3 + 12 + 3, reboot.x)
        compare(Qt.rect(separator.x, separator.y, separator.width, separator.height),
                Qt.rect(logo.x + logo.width + 3, 10, 1, 26))
        compare(cmd.x, separator.x + 1 + 3)
        compare(notepad.x, cmd.x + cmd.width + 3)
        compare(diskpart.x, notepad.x + notepad.width + 3)
        for (const e of [cmd, notepad, diskpart, reboot, shutdown])
            compare(e.width, e.implicitWidth)
        const free = clock.x - 3 - (diskpart.x + diskpart.width + 3)
        verify(free > 100)
        fuzzyCompare(logo.width - logo.implicitWidth, free, 0.001)
        compare(clock.text, "UTC 13:05")
        compare(clock.width, clock.implicitWidth)
        compare(clock.font.pixelSize, 11)
        compare(clock.color, "#94a3b8")
        compare(clock.horizontalAlignment, Text.AlignRight)
        fuzzyCompare(clock.y + clock.implicitHeight / 2, 23, 0.01)
        compare(Pixels.accessible_nodes(bar).map(n => n[1]),
                ["Velmora", "命令提示字元", "記事本", "磁碟分割", "UTC 13:05", "重新開機", "關機"])

        // A longer or empty clock moves the free space's end, not the power entries.
        const reboot_x = reboot.x
        win.clock_text = ""
        compare(clock.width, 0)
        compare(reboot.x, reboot_x)
        compare(diskpart.x + diskpart.width + 3 + (clock.x - 3 - (diskpart.x + diskpart.width + 3)) + 3 + 3 + 12 + 3,
                reboot.x)
        win.clock_text = "UTC 13:05"

        // The bar's slate, 95 % opaque over the window's background, and its rule at the top.
        waitForRendering(win.contentItem)
        const a = 0xF2 / 255, r = 0x1F / 255
        const slate = [0x0F, 0x17, 0x2A], page = [0xF8, 0xFA, 0xFC]
        const under = slate.map((c, i) => c * a + page[i] * (1 - a))
        near(Pixels.pixel(bar, 640, 30), under[0], under[1], under[2], "the bar")
        near(Pixels.pixel(bar, 640, 0), under[0] * (1 - r) + 255 * r, under[1] * (1 - r) + 255 * r,
             under[2] * (1 - r) + 255 * r, "the bar's rule")
        win.visible = false
    }

    function test_rescue_tools_raise_the_window_callbacks() {
        win.rescue_environment = true
        win.visible = true
        tryCompare(win, "height", 800)
        const bar = slot("rescue_tools")
        const back = spy.createObject(test, {target: win, signalName: "back_to_sources"})
        const tool = spy.createObject(test, {target: win, signalName: "launch_tool"})
        const power = spy.createObject(test, {target: win, signalName: "power"})
        // Well beside the centred logo and name, still inside the widened entry.
        const logo = findChild(bar, "logo_entry")
        mouseClick(logo, 4, 16)
        compare(back.count, 1)
        for (const n of ["cmd_entry", "notepad_entry", "diskpart_entry"])
            mouseClick(findChild(bar, n))
        compare(tool.count, 3)
        compare([0, 1, 2].map(i => tool.signalArguments[i][0]), ["cmd", "notepad", "diskpart"])
        mouseClick(findChild(bar, "reboot_entry"))
        mouseClick(findChild(bar, "shutdown_entry"))
        compare(power.count, 2)
        compare([power.signalArguments[0][0], power.signalArguments[1][0]], [true, false])
        compare(back.count, 1)
        for (const s of [back, tool, power])
            s.destroy()
        win.visible = false
    }

    function test_toast_kinds_data() {
        return [
            {tag: "neutral", kind: 0, colour: [0x1E, 0x29, 0x3B]},
            {tag: "information", kind: 1, colour: [0x04, 0x78, 0x57]},
            {tag: "warning", kind: 2, colour: [0xB4, 0x53, 0x09]},
            {tag: "error", kind: 3, colour: [0xBE, 0x12, 0x3C]},
            {tag: "unknown", kind: 4, colour: [0x1E, 0x29, 0x3B]},
            {tag: "negative", kind: -1, colour: [0x1E, 0x29, 0x3B]},
        ]
    }

    function test_toast_kinds(data) {
        win.visible = true
        compare(slot("toast"), null)
        win.toast_kind = data.kind
        win.toast_text = "磁碟清單已重新載入"
        const toast = slot("toast")
        verify(toast !== null)
        const message = findChild(toast, "message")
        compare(toast.x, 370)
        compare(toast.width, 440)
        compare(toast.height, message.height + 22)
        compare(toast.y + toast.height, 760 - 24)
        compare(toast.radius, 10)
        compare(scene(message), Qt.point(382, toast.y + 11))
        compare(message.width, 416)
        compare(message.color, "#ffffff")
        compare(message.font.pixelSize, 11)
        compare(message.font.weight, Font.DemiBold)
        compare(message.lineCount, 1)
        waitForRendering(win.contentItem)
        near(Pixels.pixel(toast, 4, toast.height / 2), data.colour[0], data.colour[1], data.colour[2], "the box")
        compare(Pixels.accessible_nodes(toast), [[Accessible.StaticText, "磁碟清單已重新載入"]])
        win.toast_text = ""
        compare(slot("toast"), null)
        win.visible = false
    }

    function test_toast_grows_upwards_and_takes_no_clicks() {
        win.visible = true
        win.toast_kind = 2
        win.toast_text = "一行"
        const toast = slot("toast")
        const message = findChild(toast, "message")
        const one_line = toast.height
        // A new message changes the same box in place.
        win.toast_text = "這個磁碟區位於掃描來源的磁碟上，救回的檔案不能寫到那裡，請選另一個磁碟區。目的地 E: 的可用空間不足以存放 7.5 GB 的復原資料。"
        compare(slot("toast"), toast)
        verify(message.lineCount >= 2)
        verify(toast.height > one_line)
        compare(toast.y + toast.height, 760 - 24)
        verify(message.contentWidth <= 416)
        // A path without spaces wraps too, rather than running out of the box.
        win.toast_text = "無法啟動 C:\\Windows\\System32\\a_very_long_folder_name_without_any_space_in_it\\and_more\\tool.exe"
        verify(message.lineCount >= 2)
        verify(message.contentWidth <= 416)
        // Markup in a message is shown as its characters.
        win.toast_text = "<b>x</b>.txt"
        compare(message.textFormat, Text.PlainText)
        const plain = Qt.createQmlObject("import QtQuick; Text { textFormat: Text.PlainText; font.pixelSize: 11; "
                                         + "font.weight: Font.DemiBold; text: '<b>x</b>.txt' }", test)
        compare(message.contentWidth, plain.contentWidth)
        plain.destroy()

        // A click on the box reaches what lies beneath it.
        const beneath = Qt.createQmlObject("import QtQuick; MouseArea { anchors.fill: parent }", child("page_area"))
        const clicks = spy.createObject(test, {target: beneath, signalName: "clicked"})
        mouseClick(win.contentItem, toast.x + toast.width / 2, toast.y + toast.height / 2)
        compare(clicks.count, 1)
        clicks.destroy()
        beneath.destroy()
        win.visible = false
    }

    // In the rescue environment the box's lower part lies over the bar.
    function test_toast_over_the_rescue_tools_bar() {
        win.rescue_environment = true
        win.visible = true
        tryCompare(win, "height", 800)
        win.toast_kind = 1
        win.toast_text = "掃描已開始"
        const toast = slot("toast")
        compare(toast.y + toast.height, 800 - 24)
        compare(toast.x, (1280 - 440) / 2)
        waitForRendering(win.contentItem)
        near(Pixels.pixel(toast, 4, toast.height - 4), 0x04, 0x78, 0x57, "the toast over the bar")
        win.visible = false
    }
}
