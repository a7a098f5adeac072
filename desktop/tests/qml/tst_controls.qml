import QtQuick
import QtQuick.Window
import QtTest
import "qrc:/velmora/desktop/ui"

// The shared controls: IconButton, TextButton, Badge and ToolMenuEntry: their sizes and inner places,
// their fills under the pointer and while pressed, what accessibility tools see, and the clicks they raise.
TestCase {
    id: test
    name: "Controls"
    when: windowShown

    Window {
        id: stage
        width: 640
        height: 240
        visible: true
        color: "white"

        // The rescue-tools bar's slate, under the tool-menu entries.
        Rectangle {
            id: dark
            x: 0
            y: 120
            width: 640
            height: 120
            color: "#0F172A"
        }
    }

    Component { id: icon_button; IconButton {} }
    Component { id: text_button; TextButton {} }
    Component { id: badge; Badge {} }
    Component { id: tool_entry; ToolMenuEntry {} }
    Component { id: spy; SignalSpy {} }

    function make(component, props, parent) {
        return createTemporaryObject(component, parent === undefined ? stage.contentItem : parent, props)
    }

    function accessible_nodes(item) {
        return Pixels.accessible_nodes(item)
    }

    function pixel(item, x, y) {
        return Pixels.pixel(item, x, y)
    }

    // The icon a button or entry shows now, or null.
    function icon_of(item) {
        return findChild(item, "icon_slot").item
    }

    // A colour drawn at alpha `a` over `under`, as the software renderer blends it.
    function near(actual, expected, what) {
        const ok = Math.abs(actual.r - expected.r) <= 2 / 255 && Math.abs(actual.g - expected.g) <= 2 / 255
                   && Math.abs(actual.b - expected.b) <= 2 / 255
        verify(ok, what + ": " + actual + " is not " + expected)
    }

    function over(under, r, g, b, a) {
        return Qt.rgba(under.r * (1 - a) + r * a, under.g * (1 - a) + g * a, under.b * (1 - a) + b * a, 1)
    }

    // ---- IconButton ----

    function test_icon_button_geometry_data() {
        return [
            {tag: "text only", icon: "", text: "瀏覽", extra: 26, label_x: 13},
            {tag: "icon and text", icon: "code", text: "開啟 Hex 檢視器", extra: 48, label_x: 35},
            {tag: "icon only", icon: "code", text: "", extra: 48, label_x: 35},
            {tag: "unknown icon", icon: "nosuch", text: "重新整理", extra: 48, label_x: 35},
        ]
    }

    function test_icon_button_geometry(data) {
        const b = make(icon_button, {icon: data.icon, text: data.text, x: 10, y: 10})
        b.width = b.implicitWidth
        const label = findChild(b, "label")
        compare(b.height, 34)
        compare(b.radius, 10)
        compare(b.implicitWidth, label.implicitWidth + data.extra)
        if (data.text === "")
            compare(b.implicitWidth, 48)
        compare(label.x, data.label_x)
        compare(label.height, 34)
        compare(label.text, data.text)
        compare(label.font.pixelSize, 12)
        compare(label.font.weight, Font.DemiBold)
        compare(label.color, "#0f172a")
        const icon = icon_of(b)
        if (data.icon === "") {
            compare(icon, null)
        } else {
            compare(icon.mapToItem(b, 0, 0), Qt.point(13, 0))
            compare(icon.size, 15)
            compare(icon.glyph_y, 9.5)
            compare(icon.colour, "#64748b")
            compare(icon.shown, data.icon !== "nosuch")
        }
        // Width beyond its own stays empty on the right: nothing moves.
        b.width = 232
        compare(label.x, data.label_x)
        if (icon)
            compare(icon.mapToItem(b, 0, 0), Qt.point(13, 0))
    }

    function test_icon_button_icon_comes_and_goes() {
        const b = make(icon_button, {icon: "pause", text: "暫停", x: 10, y: 10})
        const label = findChild(b, "label")
        const first = icon_of(b)
        b.icon = "play"
        compare(icon_of(b), first)
        compare(first.name, "play")
        compare(label.x, 35)
        b.icon = ""
        compare(icon_of(b), null)
        compare(label.x, 13)
        compare(b.implicitWidth, label.implicitWidth + 26)
        b.icon = "pause"
        compare(label.x, 35)
        b.text = "繼續執行"
        compare(b.implicitWidth, label.implicitWidth + 48)
    }

    function test_icon_button_fill_follows_the_pointer() {
        const b = make(icon_button, {icon: "refresh", text: "重新整理", x: 20, y: 20})
        b.width = b.implicitWidth
        const clicks = make(spy, {target: b, signalName: "clicked"}, test)
        const free = () => pixel(b, b.width - 6, 17)
        compare(free(), "#ffffff")
        compare(pixel(b, b.width / 2, 0), "#e2e8f0")   // the frame
        mouseMove(b, b.width / 2, 17)
        compare(free(), "#f1f5f9")
        mousePress(b, b.width / 2, 17)
        compare(free(), "#e2e8f0")
        mouseRelease(b, b.width / 2, 17)
        compare(free(), "#f1f5f9")
        compare(clicks.count, 1)
        mouseMove(stage.contentItem, 600, 100)
        compare(free(), "#ffffff")
        // A press that ends outside is no click.
        mousePress(b, 5, 5)
        mouseMove(stage.contentItem, 600, 100)
        mouseRelease(stage.contentItem, 600, 100)
        compare(clicks.count, 1)
        mouseClick(b, 3, 3)
        compare(clicks.count, 2)
        compare(findChild(b, "touch").cursorShape, Qt.PointingHandCursor)
    }

    function test_icon_button_is_seen_as_its_label_only() {
        const b = make(icon_button, {icon: "pulse", text: "磁碟健康"})
        compare(accessible_nodes(b), [[Accessible.StaticText, "磁碟健康"]])
    }

    // ---- TextButton ----

    function test_text_button_sizes_data() {
        return [
            {tag: "empty", text: ""},
            {tag: "short", text: "開始"},
            {tag: "long", text: "以管理員身分重新啟動，再掃描一次"},
        ]
    }

    function test_text_button_sizes(data) {
        const b = make(text_button, {text: data.text, x: 10, y: 10})
        const label = findChild(b, "label")
        compare(b.height, 38)
        compare(b.radius, 10)
        compare(b.implicitWidth, Math.max(label.implicitWidth + 36, 120))
        compare(label.font.pixelSize, 13)
        compare(label.font.weight, Font.Bold)
        // Centred in whatever width the host gives.
        for (const w of [b.implicitWidth, 400]) {
            b.width = w
            compare(label.x, 18 + (w - 36 - label.width) / 2)
            compare(label.width, label.implicitWidth)
        }
        compare(accessible_nodes(b), data.text === "" ? [[Accessible.StaticText, ""]]
                                                      : [[Accessible.StaticText, data.text]])
    }

    function test_text_button_states() {
        const b = make(text_button, {text: "開始掃描", x: 20, y: 20, width: 200})
        const label = findChild(b, "label")
        const touch = findChild(b, "touch")
        const clicks = make(spy, {target: b, signalName: "clicked"}, test)
        const fill = () => pixel(b, 6, 19)
        compare(fill(), "#2563eb")
        compare(label.color, "#ffffff")
        mouseMove(b, 100, 19)
        compare(fill(), "#2b72ff")
        mousePress(b, 100, 19)
        compare(fill(), "#1d4ed8")
        mouseRelease(b, 100, 19)
        compare(clicks.count, 1)
        compare(touch.cursorShape, Qt.PointingHandCursor)

        b.enabled = false
        compare(fill(), "#e2e8f0")
        compare(label.color, "#94a3b8")
        compare(touch.cursorShape, Qt.ForbiddenCursor)
        mouseMove(b, 101, 19)
        mousePress(b, 101, 19)
        compare(fill(), "#e2e8f0")
        mouseRelease(b, 101, 19)
        mouseClick(b, 100, 19)
        compare(clicks.count, 0 + 1)

        b.enabled = true
        mouseMove(stage.contentItem, 600, 100)
        compare(fill(), "#2563eb")
        compare(label.color, "#ffffff")
        mouseClick(b, 100, 19)
        compare(clicks.count, 2)
    }

    // ---- Badge ----

    function test_badge() {
        const empty = make(badge, {x: 10, y: 10})
        compare(empty.implicitWidth, 10)
        compare(empty.height, 16)
        empty.width = empty.implicitWidth
        compare(pixel(empty, 5, 8), "#f1f5f9")

        const b = make(badge, {text: "USB", x: 40, y: 10})
        b.width = b.implicitWidth
        const label = findChild(b, "label")
        compare(b.implicitWidth, label.implicitWidth + 10)
        compare(label.x, 5)
        compare(label.width, b.width - 10)
        compare(label.height, 16)
        compare(label.font.pixelSize, 10)
        compare(label.font.weight, Font.Bold)
        compare(label.color, "#64748b")
        compare(b.radius, 5)
        compare(accessible_nodes(b), [[Accessible.StaticText, "USB"]])

        // A wider badge keeps its text at the left; the rest is fill.
        const wide = make(badge, {text: "已刪除", text_colour: "#E11D48", background: "#FFF1F2", x: 100, y: 10,
                                  width: 90})
        compare(findChild(wide, "label").x, 5)
        compare(pixel(wide, 80, 8), "#fff1f2")
        compare(findChild(wide, "label").color, "#e11d48")
        // Markup in a text is shown as it is.
        const markup = make(badge, {text: "<b>RAW</b>", x: 200, y: 10})
        compare(findChild(markup, "label").textFormat, Text.PlainText)
    }

    // ---- ToolMenuEntry ----

    function test_tool_entry_geometry() {
        const with_icon = make(tool_entry, {icon: "logo", text: "Velmora", x: 10, y: 7, height: 32}, dark)
        const label = findChild(with_icon, "label")
        compare(with_icon.implicitWidth, label.implicitWidth + 46)
        with_icon.width = 300
        const icon = icon_of(with_icon)
        const icon_x = icon.mapToItem(with_icon, 0, 0).x
        compare(icon_x, 12 + (300 - 24 - label.implicitWidth - 22) / 2)
        compare(label.x, icon_x + 22)
        // The same free space on both sides of the group.
        compare(300 - (label.x + label.width), icon_x)
        compare(icon.glyph_y, 8.5)
        compare(icon.size, 15)
        compare(label.font.pixelSize, 11)
        compare(label.font.weight, Font.DemiBold)
        compare(label.color, "#e2e8f0")
        compare(icon.colour, "#e2e8f0")
        compare(with_icon.radius, 8)

        const plain = make(tool_entry, {text: "記事本", x: 10, y: 50, height: 32}, dark)
        plain.width = plain.implicitWidth
        compare(plain.implicitWidth, findChild(plain, "label").implicitWidth + 24)
        compare(icon_of(plain), null)
        compare(findChild(plain, "label").x, 12)

        const unknown = make(tool_entry, {icon: "nosuch", text: "記事本", x: 200, y: 50, height: 32}, dark)
        compare(unknown.implicitWidth, findChild(unknown, "label").implicitWidth + 46)
        verify(!icon_of(unknown).shown)

        const danger = make(tool_entry, {icon: "logo", text: "關機", danger: true, x: 400, y: 50, height: 32}, dark)
        compare(findChild(danger, "label").color, "#fda4af")
        compare(icon_of(danger).colour, "#fda4af")
        compare(accessible_nodes(danger), [[Accessible.StaticText, "關機"]])
    }

    function test_tool_entry_highlight_and_clicks() {
        const e = make(tool_entry, {text: "重新開機", danger: false, x: 10, y: 7, height: 32}, dark)
        e.width = e.implicitWidth
        const clicks = make(spy, {target: e, signalName: "clicked"}, test)
        const slate = Qt.rgba(0x0F / 255, 0x17 / 255, 0x2A / 255, 1)
        const fill = () => pixel(e, 4, 16)
        near(fill(), slate, "at rest")
        mouseMove(e, 20, 16)
        near(fill(), over(slate, 1, 1, 1, 0x1A / 255), "hovered")
        mousePress(e, 20, 16)
        near(fill(), over(slate, 1, 1, 1, 0x28 / 255), "pressed")
        mouseRelease(e, 20, 16)
        near(fill(), over(slate, 1, 1, 1, 0x1A / 255), "released under the pointer")
        compare(clicks.count, 1)
        mouseMove(stage.contentItem, 600, 10)
        near(fill(), slate, "left")
        compare(findChild(e, "touch").cursorShape, Qt.PointingHandCursor)
    }
}
