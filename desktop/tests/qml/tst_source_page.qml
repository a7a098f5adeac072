import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtTest

// The source page in the real MainWindow: its column at several window widths, the rows of the program's
// source list over a machine with disks of every health and volumes of every fill, choosing a source with
// the pointer and with the keyboard through the real handlers, the scan modes, the throttle box bound both
// ways, the administrator notice, and when "開始掃描" can be pressed.
TestCase {
    id: test
    name: "SourcePage"
    when: windowShown

    property var win: null

    Component { id: spy; SignalSpy {} }

    function init() {
        failOnWarning(/qrc:\/velmora\//)
    }

    function cleanup() {
        if (win)
            Program.finish(win)
        win = null
    }

    // MainWindow of the given size, shown; with the real desktop behind it when a machine is given.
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
        win.requestActivate()
        tryVerify(() => win.active, 30000, "the window takes the keyboard")
        return page()
    }

    function page() {
        return findChild(win.contentItem, "source_page_slot").item
    }

    function child(name, within) {
        const found = findChild(within || page(), name)
        verify(found !== null, name)
        return found
    }

    function row(i) {
        return child("source_row_" + i)
    }

    function scene(item, x, y) {
        return item.mapToItem(null, x || 0, y || 0)
    }

    function near(actual, expected, what) {
        const e = Qt.color(expected)
        const ok = Math.abs(actual.r - e.r) <= 2 / 255 && Math.abs(actual.g - e.g) <= 2 / 255
                   && Math.abs(actual.b - e.b) <= 2 / 255
        verify(ok, what + ": " + actual + " is not " + expected)
    }

    // One record of the program's source list, every role set.
    function record(fields) {
        const r = {subtitle: "NTFS · 100 GB 總容量 · 可用 50 GB", health_text: "", id: "volume:C:", badge: "HDD",
                   title: "DEMO (C:)", health_level: 3, used_fraction: 0.5, is_disk: false}
        for (const k in fields)
            r[k] = fields[k]
        return r
    }

    // ---- the machine: the demo disk and volume, two NVMe disks (one wearing out, one failing), a USB stick
    // without a health report; volumes on each, filled to the edges of the bar's colours ----

    function several_disks(elevated) {
        const m = Program.demo_machine()
        const nvme = (name, model, bytes, health) => ({
            image: Program.blank_image(name, bytes), model: model, serial: name, bus: "nvme", ssd: true,
            nvme_health_log: Program.nvme_log(name, health)
        })
        m.disks.push(nvme("worn", "Velmora NVMe 1TB", 1e12,
                          {available_spare: 100, spare_threshold: 10, percentage_used: 95, temperature_k: 318}))
        m.disks.push(nvme("failing", "", 512e9,
                          {critical_warning: 1, available_spare: 100, spare_threshold: 10, temperature_k: 318}))
        m.disks.push({image: Program.blank_image("stick", 32e9), model: "USB Flash", bus: "usb", removable: true})
        m.volumes[0].total_bytes = 1000
        m.volumes[0].free_bytes = 544
        m.volumes.push({letter: "D", disk: 1, label: "資料", filesystem: "NTFS", total_bytes: 1000, free_bytes: 300})
        m.volumes.push({letter: "F", disk: 2, filesystem: "NTFS", total_bytes: 1000, free_bytes: 290})
        m.volumes.push({letter: "G", disk: 3, filesystem: "FAT32", total_bytes: 1000, free_bytes: 100})
        m.volumes.push({letter: "H", disk: 3, offset: 0, length: 1048576})
        m.volumes.push({letter: "I", disk: 2, filesystem: "NTFS", total_bytes: 1000, free_bytes: 90})
        if (elevated === false)
            m.system.elevated = false
        return m
    }

    // ---- the column ----

    function test_column_data() {
        return [
            {tag: "940", width: 940, margin: 22},
            {tag: "1180", width: 1180, margin: 22},
            {tag: "1224", width: 1224, margin: 22},
            {tag: "1280", width: 1280, margin: 50},
        ]
    }

    function test_column(data) {
        const p = open(null, data.width, 760)
        const c = data.width - 2 * data.margin
        win.is_admin = true
        const header = child("header")
        compare([header.x, header.y, header.width], [data.margin, 22, c])
        const title = child("title"), hint = child("hint")
        compare(title.text, "選擇要救援的位置")
        compare(title.font.pixelSize, 21)
        compare(title.font.weight, Font.ExtraBold)
        compare(title.color, "#0f172a")
        compare(hint.text, "選一個磁碟區開始掃描。分割表已損毀、或磁碟顯示為 RAW 時，請改選下方的實體磁碟。")
        compare(hint.font.pixelSize, 11)
        compare(hint.color, "#64748b")
        // Both lines whole, however narrow the column.
        compare(title.elide, Text.ElideNone)
        compare(hint.elide, Text.ElideNone)
        compare(hint.wrapMode, Text.NoWrap)
        const t = Math.ceil(title.implicitHeight) + 3 + Math.ceil(hint.implicitHeight)
        compare(header.height, t)
        compare(hint.y, Math.ceil(title.implicitHeight) + 3)

        // The list takes what the heading and the panel leave; the panel keeps 22 px below it.
        const list = child("source_list"), panel = child("bottom_panel")
        compare(Qt.rect(list.x, list.y, list.width, list.height), Qt.rect(data.margin, 36 + t, c, 706 - 148 - t))
        compare(Qt.rect(panel.x, panel.y, panel.width, panel.height), Qt.rect(data.margin, 706 - 22 - 76, c, 76))
        compare(panel.radius, 14)
        compare(panel.border.color, "#e2e8f0")
        const start = child("start_button")
        compare(Qt.rect(start.x, start.y, start.width, start.height), Qt.rect(c - 14 - 120, 19, 120, 38))
        compare(scene(start).y, 54 + 706 - 98 + 19)

        // The notice takes 54 px and a 14 px gap between the heading and the list.
        win.is_admin = false
        const notice = child("notice_slot")
        verify(notice.item !== null)
        compare(Qt.rect(notice.x, notice.y, notice.width, notice.height), Qt.rect(data.margin, 36 + t, c, 54))
        compare(list.y, 36 + t + 68)
        compare(list.height, 706 - 148 - t - 68)
        compare(panel.y, 706 - 98)
    }

    // The scan-mode panel: the caption over the options, 6 px apart, the throttle box 26 px after the last.
    function test_panel_rows() {
        open(null, 1180, 760)
        const caption = child("mode_caption"), options = child("options_row"), modes = child("mode_column")
        compare(Qt.rect(modes.x, modes.y, modes.width, modes.height), Qt.rect(14, 14, 1136 - 28 - 14 - 120, 48))
        compare(caption.text, "掃描模式")
        compare(caption.font.pixelSize, 11)
        compare(caption.font.weight, Font.Bold)
        compare(caption.color, "#64748b")
        const block = Math.ceil(caption.implicitHeight) + 4 + 28
        compare(caption.y, (48 - block) / 2)
        compare(options.y, caption.y + Math.ceil(caption.implicitHeight) + 4)
        const o = [0, 1, 2].map(i => child("mode_option_" + i))
        compare(o.map(x => x.text), ["快速（$MFT）", "深層（特徵碼）", "先快後深"])
        compare(o[0].x, 0)
        for (let i = 0; i < 3; ++i) {
            compare(o[i].height, 28)
            compare(o[i].width, Math.ceil(findChild(o[i], "label").implicitWidth) + 22)
            compare(findChild(o[i], "label").x, 11)
            if (i > 0)
                compare(o[i].x, o[i - 1].x + o[i - 1].width + 6)
        }
        const box = child("throttle_box")
        compare(box.x, o[2].x + o[2].width + 26)
        compare(box.width, box.implicitWidth)
        verify(box.height >= 18 && box.height <= 28)
        compare(box.y, (28 - box.height) / 2)
        compare(box.text, "限制 CPU 與磁碟 I/O")
    }

    // ---- the rows, as the program lists them ----

    function test_rows_of_every_kind() {
        const p = open(several_disks(), 1180, 760)
        const expected = [
            // id, title, badge, health tag, level, usage, fill colour, icon
            ["volume:C:", "DEMO (C:)", "HDD", "健康", 0, "已用 46%", "#10b981", "volume"],
            ["volume:D:", "資料 (D:)", "SSD", "注意", 1, "已用 70%", "#10b981", "volume"],
            ["volume:F:", "本機磁碟 (F:)", "SSD", "危險", 2, "已用 71%", "#f59e0b", "volume"],
            ["volume:G:", "本機磁碟 (G:)", "USB", "", 3, "已用 90%", "#f59e0b", "volume"],
            ["volume:H:", "本機磁碟 (H:)", "RAW", "", 3, "已用 100%", "#e11d48", "volume"],
            ["volume:I:", "本機磁碟 (I:)", "SSD", "危險", 2, "已用 91%", "#e11d48", "volume"],
            ["physical:0", "PhysicalDrive0 — 整碟", "HDD", "健康", 0, "已用 0%", "#10b981", "disk"],
            ["physical:1", "PhysicalDrive1 — 整碟", "SSD", "注意", 1, "已用 0%", "#10b981", "disk"],
            ["physical:2", "PhysicalDrive2 — 整碟", "SSD", "危險", 2, "已用 0%", "#10b981", "disk"],
            // The stick's whole-disk row says USB, as its volume G: does.
            ["physical:3", "PhysicalDrive3 — 整碟", "USB", "", 3, "已用 0%", "#10b981", "disk"],
        ]
        const tags = {0: ["#10b981", "#ecfdf5"], 1: ["#f59e0b", "#fffbeb"], 2: ["#e11d48", "#fff1f2"]}
        compare(win.source_rows.count, expected.length)
        const content = child("list_content")
        for (let i = 0; i < expected.length; ++i) {
            const [id, title, badge, tag, level, usage, fill, icon] = expected[i]
            const r = row(i), model = win.source_rows.get(i)
            const what = id + ": "
            compare(r.row_id, id, what + "id")
            compare(child("title", r).text, title, what + "title")
            compare(child("subtitle", r).text, model.subtitle, what + "subtitle")
            compare(child("kind_badge", r).text, badge, what + "badge")
            compare(child("kind_icon", r).name, icon, what + "icon")
            compare(child("usage", r).text, usage, what + "usage")
            compare(child("usage_fill", r).color, fill, what + "fill")
            compare(child("usage_fill", r).width, model.used_fraction * 132, what + "fill width")
            const slot = child("tag_slot", r)
            compare(slot.item !== null, tag !== "", what + "tag")
            if (tag !== "") {
                compare(slot.item.text, tag, what + "tag text")
                compare(slot.item.text_colour, tags[level][0], what + "tag colour")
                compare(slot.item.background, tags[level][1], what + "tag fill")
            }
            compare(Qt.rect(r.x, r.y, r.width, r.height), Qt.rect(0, 44 + 66 * i, content.width - 8, 56), what)
        }
        compare(child("subtitle", row(8)).text.indexOf("未知型號 · NVME · "), 0)
        compare(child("subtitle", row(4)).text.indexOf("RAW（檔案系統已損毀） · "), 0)
        // Ten rows need more than the list area: it scrolls them, the header row with them.
        compare(content.height, 34 + 66 * 10)
        verify(child("source_list").height < content.height)
        compare(child("list_header").y, 0)
    }

    // Without rights no health is read: no row has a tag, and the notice offers the restart.
    function test_not_elevated() {
        const p = open(several_disks(false), 1180, 760)
        compare(win.is_admin, false)
        for (let i = 0; i < win.source_rows.count; ++i)
            compare(child("tag_slot", row(i)).item, null, "row " + i)
        const notice = child("notice_slot").item
        verify(notice !== null)
        compare(child("caption", notice).text, "需要管理員權限")
        compare(child("caption", notice).color, "#92400e")
        compare(child("caption", notice).font.weight, Font.Bold)
        compare(child("explanation", notice).text, "掃描、S.M.A.R.T. 與磁碟映像都需要直接存取實體磁碟。")
        compare(child("explanation", notice).color, "#b45309")
        compare(child("explanation", notice).font.pixelSize, 10)
        compare(notice.color, "#fffbeb")
        compare(notice.border.color, "#fcd34d")
        compare(notice.radius, 10)
        const button = child("relaunch_button", notice)
        compare(button.text, "以管理員身分重新啟動")
        compare([button.x, button.y, button.width],
                [notice.width - 14 - button.implicitWidth, 8, button.implicitWidth])
        verify(button.width >= 120)
        compare(Pixels.accessible_nodes(notice), [[Accessible.StaticText, "需要管理員權限"],
                                                  [Accessible.StaticText, win.admin_notice],
                                                  [Accessible.StaticText, "以管理員身分重新啟動"]])
        waitForRendering(win.contentItem)
        near(Pixels.pixel(notice, 6, 27), "#fffbeb", "the notice's fill")

        // Starting is refused by the handler, which says where the restart is.
        mouseClick(row(0))
        compare(win.source_id, "volume:C:")
        mouseClick(child("start_button"))
        compare(win.toast_text, "掃描需要管理員權限，請先點上方的「以管理員身分重新啟動」。")
        compare(win.current_page, 0)

        mouseClick(button)
        compare(Program.quits(), 1)

        // A text too long for the strip is cut with "…"; the button keeps its width.
        win.width = 940
        tryCompare(notice, "width", 896)
        win.admin_notice = "掃描、S.M.A.R.T. 與磁碟映像都需要直接存取實體磁碟。".repeat(8)
        verify(child("explanation", notice).truncated)
        compare(button.width, button.implicitWidth)

        // Rights, or the rescue environment, take the notice away and give the list its 68 px.
        const list = child("source_list")
        const shorter = list.height
        win.is_admin = true
        compare(child("notice_slot").item, null)
        compare(list.height, shorter + 68)
        win.is_admin = false
        verify(child("notice_slot").item !== null)
        win.rescue_environment = true
        compare(child("notice_slot").item, null)
    }

    // ---- a row's look, from records the test writes ----

    function test_row_look_data() {
        return [
            {tag: "good", health_text: "健康", health_level: 0, colours: ["#10b981", "#ecfdf5"]},
            {tag: "warning", health_text: "注意", health_level: 1, colours: ["#f59e0b", "#fffbeb"]},
            {tag: "critical", health_text: "危險", health_level: 2, colours: ["#e11d48", "#fff1f2"]},
            {tag: "text at level 3", health_text: "未知", health_level: 3, colours: ["#64748b", "#f1f5f9"]},
            {tag: "text at level 7", health_text: "未知", health_level: 7, colours: ["#64748b", "#f1f5f9"]},
            {tag: "no text", health_text: "", health_level: 0, colours: null},
        ]
    }

    function test_row_look(data) {
        open(null, 1180, 760)
        win.source_rows = Models.rows([record({health_text: data.health_text, health_level: data.health_level})])
        const r = row(0)
        const badge = child("kind_badge", r), slot = child("tag_slot", r), title = child("title", r)
        compare(badge.background, "#eff6ff")
        compare(badge.text_colour, "#2563eb")
        compare(badge.x, title.width + 6)
        compare(title.width, Math.ceil(title.implicitWidth))
        compare(title.font.pixelSize, 13)
        compare(title.font.weight, Font.Bold)
        const line = child("title_line", r)
        compare(badge.y, Math.max(line.height - 16, 0) / 2)
        waitForRendering(win.contentItem)
        near(Pixels.pixel(badge, 2, 8), "#eff6ff", "the kind badge")
        if (data.colours === null) {
            compare(slot.item, null)
            compare(Pixels.accessible_nodes(r).map(n => n[1]),
                    ["DEMO (C:)", "HDD", "NTFS · 100 GB 總容量 · 可用 50 GB", "已用 50%"])
            return
        }
        const tag = slot.item
        compare(slot.x, badge.x + badge.width + 6)
        compare(tag.text, data.health_text)
        compare(tag.text_colour, data.colours[0])
        near(Pixels.pixel(tag, 2, 8), data.colours[1], "the tag's fill")
        compare(Pixels.accessible_nodes(r), [[Accessible.StaticText, "DEMO (C:)"], [Accessible.StaticText, "HDD"],
                                             [Accessible.StaticText, data.health_text],
                                             [Accessible.StaticText, "NTFS · 100 GB 總容量 · 可用 50 GB"],
                                             [Accessible.StaticText, "已用 50%"]])
        // The tag comes and goes with the text.
        win.source_rows = Models.rows([record({health_text: "", health_level: data.health_level})])
        compare(child("tag_slot", row(0)).item, null)
    }

    function test_usage_data() {
        return [
            {tag: "empty", fraction: 0, caption: "已用 0%", colour: "#10b981"},
            {tag: "0.004", fraction: 0.004, caption: "已用 0%", colour: "#10b981"},
            {tag: "0.125 rounds up", fraction: 0.125, caption: "已用 13%", colour: "#10b981"},
            {tag: "0.456", fraction: 0.456, caption: "已用 46%", colour: "#10b981"},
            {tag: "0.625 rounds up", fraction: 0.625, caption: "已用 63%", colour: "#10b981"},
            {tag: "0.7 is still green", fraction: 0.7, caption: "已用 70%", colour: "#10b981"},
            {tag: "0.71", fraction: 0.71, caption: "已用 71%", colour: "#f59e0b"},
            {tag: "0.9 is still amber", fraction: 0.9, caption: "已用 90%", colour: "#f59e0b"},
            {tag: "0.91", fraction: 0.91, caption: "已用 91%", colour: "#e11d48"},
            {tag: "0.995", fraction: 0.995, caption: "已用 100%", colour: "#e11d48"},
            {tag: "full", fraction: 1, caption: "已用 100%", colour: "#e11d48"},
        ]
    }

    function test_usage(data) {
        open(null, 1180, 760)
        win.source_rows = Models.rows([record({used_fraction: data.fraction})])
        const r = row(0)
        const caption = child("usage", r), track = child("usage_track", r), fill = child("usage_fill", r)
        compare(caption.text, data.caption)
        compare(caption.horizontalAlignment, Text.AlignRight)
        compare([track.x, track.width, track.height], [0, 132, 5])
        compare(scene(track).x, scene(r).x + r.width - 146)
        compare(track.color, "#f1f5f9")
        compare(fill.width, data.fraction * 132)
        compare(fill.color, data.colour)
        // Caption and bar are centred together in the 56 px.
        fuzzyCompare(caption.y + (Math.ceil(caption.implicitHeight) + 4 + 5) / 2, 28, 0.51)
        if (fill.width >= 8) {
            waitForRendering(win.contentItem)
            near(Pixels.pixel(fill, fill.width / 2, 2), data.colour, "the bar")
        }
    }

    // Texts from a disk are shown as they are, whatever they look like.
    function test_texts_from_a_disk_are_plain() {
        open(null, 1180, 760)
        const markup = "<b>BOLD</b><img src='x.png'>"
        win.source_rows = Models.rows([record({title: markup, subtitle: markup, badge: markup, health_text: markup})])
        const r = row(0)
        for (const name of ["title", "subtitle"]) {
            compare(child(name, r).text, markup)
            compare(child(name, r).textFormat, Text.PlainText, name)
        }
        compare(findChild(child("kind_badge", r), "label").textFormat, Text.PlainText)
        compare(findChild(child("tag_slot", r).item, "label").textFormat, Text.PlainText)
        // A title wider than its line is cut with "…", the badges stay whole after it.
        win.source_rows = Models.rows([record({title: "很長的磁碟區名稱".repeat(40), health_text: "健康"})])
        const title = child("title", row(0)), badge = child("kind_badge", row(0))
        verify(title.truncated)
        compare(badge.width, badge.implicitWidth)
        compare(child("tag_slot", row(0)).x + child("tag_slot", row(0)).width, child("title_line", row(0)).width)
    }

    // ---- choosing a source ----

    function test_choosing_with_the_pointer() {
        open(several_disks(), 1180, 760)
        const start = child("start_button")
        compare(start.enabled, false)
        const r0 = row(0), r1 = row(1)
        compare(r0.border.width, 1)
        compare(r0.border.color, "#e2e8f0")
        mouseMove(r1, 300, 28)
        compare(r1.border.color, "#94a3b8")
        compare(r1.border.width, 1)

        mouseClick(r0, 300, 28)
        compare(win.source_id, "volume:C:")
        compare(r0.selected, true)
        compare(r0.border.width, 2)
        compare(r0.border.color, "#2563eb")
        compare(r1.selected, false)
        compare(start.enabled, true)
        compare(win.scan_mode, 2)
        // Under the pointer the chosen row stays blue.
        mouseMove(r0, 300, 28)
        compare(r0.border.color, "#2563eb")
        waitForRendering(win.contentItem)
        near(Pixels.pixel(r0, 300, 0), "#2563eb", "the chosen row's frame")
        near(Pixels.pixel(r0, 300, 1), "#2563eb", "the chosen row's frame")

        // A whole disk can only be scanned deep: the handler moves the mode there.
        const disk = row(6)
        compare(disk.row_id, "physical:0")
        const list = child("source_list")
        list.contentItem.contentY = disk.y - 100
        mouseClick(disk, 300, 28)
        compare(win.source_id, "physical:0")
        compare(win.scan_mode, 1)
        compare(child("mode_option_1").selected, true)
        compare(r0.selected, false)
        // Clicking the chosen row again raises the same choice again.
        const chosen = spy.createObject(test, {target: win, signalName: "select_source"})
        mouseClick(disk, 300, 28)
        compare(chosen.count, 1)
        compare(chosen.signalArguments[0][0], "physical:0")
        chosen.destroy()
    }

    function test_choosing_with_the_keyboard() {
        open(several_disks(), 1180, 620)
        const list = child("source_list"), flick = list.contentItem
        verify(list.activeFocus, "the list has the keyboard from the start")
        compare(win.source_id, "")
        const n = win.source_rows.count
        const visible = (i) => row(i).y >= flick.contentY && row(i).y + 56 <= flick.contentY + list.height

        keyClick(Qt.Key_Down)
        compare(win.source_id, "volume:C:")
        keyClick(Qt.Key_Down)
        compare(win.source_id, "volume:D:")
        keyClick(Qt.Key_Up)
        compare(win.source_id, "volume:C:")
        keyClick(Qt.Key_Up)
        compare(win.source_id, "volume:C:", "the first row stays chosen")
        compare(flick.contentY, 0)

        keyClick(Qt.Key_End)
        compare(win.source_id, "physical:3")
        compare(win.scan_mode, 1)
        verify(visible(n - 1), "the last row is scrolled into view")
        keyClick(Qt.Key_Down)
        compare(win.source_id, "physical:3", "the last row stays chosen")
        for (let i = n - 2; i >= 0; --i) {
            keyClick(Qt.Key_Up)
            compare(win.source_id, win.source_rows.get(i).id)
            verify(visible(i), "row " + i + " in view")
        }
        keyClick(Qt.Key_End)
        keyClick(Qt.Key_Home)
        compare(win.source_id, "volume:C:")
        compare(flick.contentY, 0, "the header row shows again")
        compare(row(0).selected, true)
        compare(child("start_button").enabled, true)
    }

    // With nothing chosen, Up starts from the end.
    function test_keyboard_from_nothing_upwards() {
        open(null, 1180, 760)
        win.source_rows = Models.rows([record({id: "volume:C:"}), record({id: "physical:0", is_disk: true})])
        const chosen = spy.createObject(test, {target: win, signalName: "select_source"})
        keyClick(Qt.Key_Up)
        compare(chosen.count, 1)
        compare(chosen.signalArguments[0][0], "physical:0")
        // No handler: the page itself changes nothing.
        compare(win.source_id, "")
        chosen.destroy()
        // An empty list takes the keys and raises nothing.
        win.source_rows = Models.rows([])
        const none = spy.createObject(test, {target: win, signalName: "select_source"})
        keyClick(Qt.Key_Down)
        keyClick(Qt.Key_End)
        compare(none.count, 0)
        none.destroy()
    }

    function test_list_length() {
        open(null, 1180, 760)
        win.is_admin = true
        const list = child("source_list"), content = child("list_content")
        win.source_rows = Models.rows([])
        compare(child("rows").count, 0)
        compare(content.height, list.height)
        compare(list.ScrollBar.vertical.policy, ScrollBar.AlwaysOff)
        compare(list.ScrollBar.horizontal.policy, ScrollBar.AlwaysOff)
        compare(child("list_header").height, 34)
        const refresh = child("refresh_button")
        compare(refresh.x + refresh.width, content.width - 8)
        compare(refresh.icon, "refresh")
        compare(refresh.text, "重新整理")
        const caption = child("caption")
        compare(caption.text, "磁碟區")
        compare(caption.font.pixelSize, 12)
        compare(caption.color, "#64748b")

        const many = []
        for (let i = 0; i < 20; ++i)
            many.push(record({id: "volume:" + String.fromCharCode(67 + i) + ":"}))
        win.source_rows = Models.rows(many)
        compare(child("rows").count, 20)
        compare(content.height, 34 + 66 * 20)
        compare(list.contentItem.contentHeight, 1354)
        // The bar is shown while there is more to scroll to, over the 8 px the rows leave free.
        const bar = list.ScrollBar.vertical
        compare(bar.policy, ScrollBar.AlwaysOn)
        verify(bar.visible && bar.opacity > 0)
        verify(bar.x >= content.width - 8 - bar.width, "the bar at the right edge")
        compare(list.ScrollBar.horizontal.policy, ScrollBar.AlwaysOff)
        compare(row(19).y, 44 + 66 * 19)
    }

    function test_refresh_reloads_through_the_handler() {
        open(several_disks(), 1180, 760)
        mouseClick(row(1), 300, 28)
        const before = win.source_rows
        mouseClick(child("refresh_button"))
        verify(win.source_rows !== before, "a new model")
        compare(win.toast_text, "磁碟清單已重新載入")
        compare(win.source_id, "volume:D:")
        compare(row(1).selected, true)
    }

    // ---- the scan modes ----

    function test_scan_modes() {
        open(null, 1180, 760)
        const o = [0, 1, 2].map(i => child("mode_option_" + i))
        const look = (option) => [option.color.toString(), option.border.color.toString(),
                                  findChild(option, "label").color.toString(), findChild(option, "label").font.weight]
        const on = ["#eff6ff", "#2563eb", "#1d4ed8", Font.Bold], off = ["#ffffff", "#e2e8f0", "#64748b", Font.Medium]
        // A fresh window scans quick then deep.
        compare(o.map(look), [off, off, on])
        for (const i of [1, 0, 2, 2]) {
            mouseClick(o[i])
            compare(win.scan_mode, i)
            compare(o.map(look), [0, 1, 2].map(j => j === i ? on : off), "after a click on " + i)
        }
        for (const other of [3, -1]) {
            win.scan_mode = other
            compare(o.map(x => x.selected), [false, false, false])
        }
        compare(o.map(x => x.text), ["快速（$MFT）", "深層（特徵碼）", "先快後深"])
        compare(Pixels.accessible_nodes(child("options_row")).slice(0, 3),
                [[Accessible.StaticText, "快速（$MFT）"], [Accessible.StaticText, "深層（特徵碼）"],
                 [Accessible.StaticText, "先快後深"]])
    }

    // ---- the throttle box, bound both ways ----

    function test_throttle_box() {
        open(null, 1180, 760)
        const box = child("throttle_box")
        compare(box.checked, false)
        mouseClick(box)
        compare(win.throttle, true)
        compare(box.checked, true)
        win.throttle = false
        compare(box.checked, false, "a write from elsewhere shows")
        mouseClick(box)
        compare(win.throttle, true)
        win.throttle = false
        win.throttle = true
        compare(box.checked, true)
        mouseClick(box)
        compare(win.throttle, false)
        // What accessibility tools see: a check box with its text.
        const nodes = Pixels.accessible_nodes(child("options_row"))
        compare(nodes[3], [Accessible.CheckBox, "限制 CPU 與磁碟 I/O"])
        // The page made again shows the window's value.
        win.throttle = true
        win.current_page = 1
        win.current_page = 0
        compare(child("throttle_box").checked, true)
    }

    // ---- the start button ----

    function test_start_button() {
        open(null, 1180, 760)
        const start = child("start_button")
        const starts = spy.createObject(test, {target: win, signalName: "begin_scan"})
        compare(start.text, "開始掃描")
        compare(start.enabled, false)
        mouseClick(start)
        compare(starts.count, 0)
        waitForRendering(win.contentItem)
        near(Pixels.pixel(start, 6, 19), "#e2e8f0", "the disabled button")
        // Any chosen id enables it, also one no row has.
        win.source_id = "volume:Q:"
        compare(start.enabled, true)
        mouseClick(start)
        compare(starts.count, 1)
        win.source_id = ""
        compare(start.enabled, false)
        // A page made again with a source chosen can start at once.
        win.source_id = "physical:0"
        win.current_page = 1
        win.current_page = 0
        compare(child("start_button").enabled, true)
        starts.destroy()
    }

    // The whole road: a click on a row, a click on "開始掃描", and the scan page.
    function test_starting_a_scan() {
        open(several_disks(), 1180, 760)
        mouseClick(row(0), 300, 28)
        win.scan_mode = 0
        mouseClick(child("start_button"))
        compare(win.current_page, 1)
        verify(findChild(win.contentItem, "scan_page_slot").item !== null)
        tryCompare(win, "scan_finished", true, 30000)
        compare(win.current_page, 2)
        compare(win.scan_phase, "掃描完成")
        verify(Program.demo_disk_unchanged(), "the scanned disk is unchanged")
    }
}
