import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtTest
import "qrc:/velmora/desktop/ui"

// The side panel's frame on a stage window of any size, over a MainWindow that is not shown and serves as
// the root whose properties it reads and whose callbacks it raises: the card's size and place for every
// section, the header and footer, the three ways to close it and the clicks that do not, what accessibility
// tools see, and the drawn colours.
TestCase {
    id: test
    name: "SidePanel"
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

    function init() {
        Program.watch()
        win = Qt.createComponent("qrc:/velmora/desktop/ui/MainWindow.qml").createObject(null)
        verify(win !== null)
        stage.width = 1280
        stage.height = 800
    }

    function cleanup() {
        win.destroy()
        win = null
        compare(Program.warnings(), [])
    }

    function panel_for(section, w, h) {
        stage.width = w
        stage.height = h
        win.side_panel = section
        return createTemporaryObject(panel_component, stage.contentItem, {root: win, width: w, height: h})
    }

    function part(panel, name) {
        const found = findChild(panel, name)
        verify(found !== null, name)
        return found
    }

    function scene(item) {
        return item.mapToItem(null, 0, 0)
    }

    function near(actual, r, g, b, what) {
        const ok = Math.abs(actual.r * 255 - r) <= 2 && Math.abs(actual.g * 255 - g) <= 2
                   && Math.abs(actual.b * 255 - b) <= 2
        verify(ok, what + ": " + actual + " is not " + Qt.rgba(r / 255, g / 255, b / 255, 1))
    }

    // ---- size, place and header by section ----

    function test_card_data() {
        const imaging = {icon: "clone", title: "磁碟映像", subtitle: "把瀕臨故障的硬碟完整複製成檔案"}
        return [
            {tag: "disk health", section: 1, w: 1280, h: 800, cw: 600, ch: 430, slot: "disk_health_slot",
             icon: "pulse", title: "磁碟健康度 (S.M.A.R.T.)", subtitle: "每顆實體磁碟的狀態與原始屬性值"},
            {tag: "settings", section: 3, w: 1280, h: 800, cw: 470, ch: -1, slot: "settings_slot",
             icon: "sliders", title: "設定", subtitle: "影響掃描時佔用的系統資源"},
            {tag: "hex view", section: 4, w: 1280, h: 800, cw: 820, ch: 520, slot: "hex_view_slot",
             icon: "code", title: "Hex 檢視器 — 預算.csv", subtitle: "位移 0x0000123000 · LBA 2,328", verdict: "極易修復 95%"},
            {tag: "hex view, 600 px wide", section: 4, w: 600, h: 800, cw: 520, ch: 520, slot: "hex_view_slot",
             icon: "code", title: "Hex 檢視器 — 預算.csv", subtitle: "位移 0x0000123000 · LBA 2,328", verdict: "極易修復 95%"},
            {tag: "hex view, 700 x 500", section: 4, w: 700, h: 500, cw: 620, ch: 420, slot: "hex_view_slot",
             icon: "code", title: "Hex 檢視器 — 預算.csv", subtitle: "位移 0x0000123000 · LBA 2,328", verdict: "極易修復 95%"},
            {tag: "disk imaging", section: 5, w: 1280, h: 800, cw: 470, ch: -1, slot: "disk_imaging_slot",
             icon: imaging.icon, title: imaging.title, subtitle: imaging.subtitle},
            {tag: "save location", section: 6, w: 1280, h: 800, cw: 560, ch: 430, slot: "save_location_slot",
             icon: "folder", title: "選擇儲存位置", subtitle: "救出來的檔案要寫到哪一顆磁碟"},
            {tag: "2 names no section", section: 2, w: 1280, h: 800, cw: 470, ch: 146, slot: "",
             icon: imaging.icon, title: imaging.title, subtitle: imaging.subtitle},
            {tag: "7 names no section", section: 7, w: 900, h: 620, cw: 470, ch: 146, slot: "",
             icon: imaging.icon, title: imaging.title, subtitle: imaging.subtitle},
            {tag: "-1 names no section", section: -1, w: 500, h: 200, cw: 420, ch: 120, slot: "",
             icon: imaging.icon, title: imaging.title, subtitle: imaging.subtitle},
        ]
    }

    function test_card(data) {
        win.hex_title = "Hex 檢視器 — 預算.csv"
        win.hex_info = "位移 0x0000123000 · LBA 2,328"
        win.hex_verdict = "極易修復 95%"
        const panel = panel_for(data.section, data.w, data.h)
        const card = part(panel, "card")
        compare(card.width, data.cw)
        const slots = ["disk_health_slot", "settings_slot", "hex_view_slot", "disk_imaging_slot", "save_location_slot"]
        const shown = slots.filter(s => part(panel, s).item !== null)
        compare(shown, data.slot === "" ? [] : [data.slot])
        if (data.ch >= 0) {
            compare(card.height, data.ch)
        } else {
            // A card without a floor is as tall as its section asks: the section's last item ends at its foot.
            const section = part(panel, data.slot).item
            verify(section.implicitHeight > 40)
            compare(card.height, 58 + 18 + section.implicitHeight + 18 + 52)
            const last = data.section === 3 ? part(section, "throttle_note") : part(section, "imaging_hint")
            compare(last.y + last.height, section.height)
        }
        // Centred, never closer than 40 px to the window's edges.
        compare(card.x, (data.w - data.cw) / 2)
        compare(card.y, (data.h - card.height) / 2)
        verify(card.x >= 40 && card.y >= 40)
        if (data.slot !== "") {
            const slot = part(panel, data.slot)
            compare(Qt.rect(slot.x, slot.y, slot.width, slot.height), Qt.rect(18, 18, data.cw - 36, card.height - 146))
            compare(slot.mapToItem(card, 0, 0), Qt.point(18, 58 + 18))
            compare(slot.item.width, data.cw - 36)
            compare(slot.item.height, card.height - 146)
        }

        compare(part(panel, "panel_icon").name, data.icon)
        compare(part(panel, "panel_title").text, data.title)
        compare(part(panel, "panel_subtitle").text, data.subtitle)
        compare(part(panel, "verdict").text, data.verdict === undefined ? "" : data.verdict)
        compare(Pixels.accessible_nodes(part(panel, "header_band")),
                [[Accessible.StaticText, data.title], [Accessible.StaticText, data.subtitle]])
        compare(Pixels.accessible_nodes(part(panel, "footer_band")),
                [[Accessible.StaticText, data.verdict === undefined ? "" : data.verdict], [Accessible.StaticText, "關閉"]])
    }

    // The header, the footer and their parts, at their places in the card.
    function test_bands() {
        win.hex_title = "Hex 檢視器 — 生日.jpg"
        win.hex_info = "位移 0x0000400000"
        win.hex_verdict = "極易修復 100% — 標頭特徵完整"
        const panel = panel_for(4, 1280, 800)
        const card = part(panel, "card")
        compare(card.radius, 14)
        compare(part(panel, "card_frame").border.width, 1)
        compare(part(panel, "card_frame").border.color, "#e2e8f0")
        const badge = part(panel, "icon_badge")
        compare(Qt.rect(badge.x, badge.y, badge.width, badge.height), Qt.rect(16, 12, 34, 34))
        compare(badge.radius, 9)
        compare(badge.color, "#eff6ff")
        const icon = part(panel, "panel_icon")
        compare([icon.size, icon.glyph_x, icon.glyph_y], [17, 8.5, 8.5])
        compare(icon.colour, "#2563eb")
        const column = part(panel, "title_column")
        compare([column.x, column.width], [61, 820 - 112])
        const title = part(panel, "panel_title"), subtitle = part(panel, "panel_subtitle")
        compare([title.font.pixelSize, title.font.weight, title.color.toString()], [14, Font.ExtraBold, "#0f172a"])
        compare([subtitle.font.pixelSize, subtitle.color.toString()], [10, "#94a3b8"])
        compare([title.width, subtitle.width], [820 - 112, 820 - 112])
        // Stacked 1 px apart, the pair centred in the 58 px band.
        compare(subtitle.y, title.y + title.height + 1)
        fuzzyCompare(title.y + (title.height + 1 + subtitle.height) / 2, 29, 0.01)
        const close = part(panel, "close_box")
        compare(Qt.rect(close.x, close.y, close.width, close.height), Qt.rect(820 - 40, 15, 28, 28))
        compare(close.radius, 7)
        const cross = part(panel, "close_icon")
        compare([cross.name, cross.size, cross.glyph_x, cross.colour.toString()], ["close", 13, 7.5, "#64748b"])
        compare(part(panel, "close_touch").cursorShape, Qt.PointingHandCursor)
        compare(part(panel, "header_rule").y, 57)

        const footer = part(panel, "footer_band")
        compare([footer.y, footer.height], [520 - 52, 52])
        const button = part(panel, "close_button"), verdict = part(panel, "verdict")
        compare(button.text, "關閉")
        compare(button.icon, "")
        compare([button.x, button.y, button.width, button.height], [820 - 14 - button.implicitWidth, 9, button.implicitWidth, 34])
        compare([verdict.x, verdict.width], [18, 820 - 42 - button.width])
        compare([verdict.font.pixelSize, verdict.font.weight, verdict.color.toString()], [11, Font.DemiBold, "#10b981"])
        fuzzyCompare(verdict.y + verdict.height / 2, 26, 0.01)

        // A long name, information line or verdict stays on one line and ends in an ellipsis.
        win.hex_title = "Hex 檢視器 — " + "很長的檔名".repeat(40) + ".jpg"
        win.hex_info = "位移 0x0000400000 · ".repeat(30)
        win.hex_verdict = "極易修復 100% — 標頭特徵完整；".repeat(20)
        for (const t of [title, subtitle, verdict]) {
            verify(t.truncated, t.objectName)
            compare(t.lineCount, 1)
        }
        compare(close.x, 820 - 40)

        // The verdict belongs to the hex view only.
        win.side_panel = 1
        compare(verdict.text, "")
        win.side_panel = 4
        compare(verdict.text, win.hex_verdict)
    }

    // Text from a disk stays text: a file name that looks like markup is shown as its characters.
    function test_markup_in_a_name() {
        win.hex_title = "<b>x</b>.txt"
        win.hex_info = "<img src=x>"
        const panel = panel_for(4, 1280, 800)
        for (const name of ["panel_title", "panel_subtitle", "verdict"])
            compare(part(panel, name).textFormat, Text.PlainText, name)
        compare(part(panel, "panel_title").text, "<b>x</b>.txt")
    }

    function test_closing() {
        const panel = panel_for(3, 1280, 800)
        const closes = spy.createObject(test, {target: win, signalName: "close_panel"})
        const card = part(panel, "card")
        // The card's empty parts: the header's free middle, the section's padding, the footer's free left.
        mouseClick(card, card.width / 2, 4)
        mouseClick(card, 6, 58 + 6)
        mouseClick(card, card.width / 2, card.height - 6)
        mouseClick(part(panel, "title_column"))
        compare(closes.count, 0)
        // The scrim all round the card.
        for (const [x, y] of [[10, 10], [1270, 790], [card.x - 1, 400], [640, card.y + card.height + 1]])
            mouseClick(panel, x, y)
        compare(closes.count, 4)
        mouseClick(part(panel, "close_box"))
        compare(closes.count, 5)
        mouseClick(part(panel, "close_button"))
        compare(closes.count, 6)
        closes.destroy()
        // The panel writes nothing itself: closing is the handler's work.
        compare(win.side_panel, 3)
    }

    function test_close_box_under_the_pointer() {
        const panel = panel_for(1, 1280, 800)
        const close = part(panel, "close_box")
        compare(close.color, Qt.rgba(0, 0, 0, 0))
        mouseMove(close, 14, 14)
        tryCompare(close, "color", Qt.color("#e2e8f0"))
        mouseMove(panel, 5, 5)
        tryCompare(close, "color", Qt.rgba(0, 0, 0, 0))
    }

    // Colours as drawn: the scrim (the text colour at half opacity over white), the white card, the bands.
    function test_drawn_colours() {
        const panel = panel_for(5, 1280, 800)
        waitForRendering(panel)
        const card = part(panel, "card")
        const half = c => Math.round(c * 0x80 / 255 + 255 * (1 - 0x80 / 255))
        near(Pixels.pixel(panel, 20, 20), half(0x0F), half(0x17), half(0x2A), "the scrim")
        near(Pixels.pixel(card, card.width / 2, 58 + 9), 0xFF, 0xFF, 0xFF, "the card")
        near(Pixels.pixel(card, card.width / 2, 30), 0xF8, 0xFA, 0xFC, "the header band")
        near(Pixels.pixel(card, card.width / 2, 57), 0xE2, 0xE8, 0xF0, "the header rule")
        near(Pixels.pixel(card, 8, card.height - 26), 0xF8, 0xFA, 0xFC, "the footer band")
        near(Pixels.pixel(card, card.width / 2, card.height - 52), 0xE2, 0xE8, 0xF0, "the footer rule")
        // The rounded corner shows the scrim, not a band's square corner.
        near(Pixels.pixel(card, 1, 1), half(0x0F), half(0x17), half(0x2A), "the card's corner")
        near(Pixels.pixel(card, card.width - 2, card.height - 2), half(0x0F), half(0x17), half(0x2A),
             "the card's lower corner")
    }

    // A new value of side_panel keeps the panel and makes the new section afresh.
    function test_switching_sections() {
        win.disk_health_rows = Models.rows([{details: "d", health_text: "健康", hours_text: "", title: "t",
                                             reallocated_text: "", summary: "s", temperature_text: "",
                                             written_text: "", health_level: 0}])
        const panel = panel_for(1, 1280, 800)
        const card = part(panel, "card")
        const first = part(panel, "disk_health_slot").item
        verify(first !== null)
        win.side_panel = 3
        compare(card.width, 470)
        compare(part(panel, "disk_health_slot").item, null)
        verify(part(panel, "settings_slot").item !== null)
        win.side_panel = 1
        compare(card.width, 600)
        const second = part(panel, "disk_health_slot").item
        verify(second !== null && second !== first)
        compare(second.contentY, 0)
    }
}
