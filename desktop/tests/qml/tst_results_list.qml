import QtQuick
import QtQuick.Window
import QtTest
import "qrc:/velmora/desktop/ui"

// The results list with 2,000,000 rows (record n named "file_NNNNNNN.ext"): the right rows exactly 44 px
// apart at its top, in its middle and at its very end, in the geometry and in the drawn pixels; the same 15
// rows made once and fed again however far it moves; and scrolling with the wheel, the keyboard and the
// scroll bar. Screenshots of the middle and the end are kept to be looked at.
TestCase {
    id: test
    name: "ResultsList"
    when: windowShown

    property var win: null
    readonly property var extensions: ["jpg", "mp4", "mp3", "docx", "zip", "db", "exe", "bin"]
    property var two_million: null

    function initTestCase() {
        two_million = Program.made_up_list(2000000)
        compare(two_million.count, 2000000)
    }

    function init() {
        win = Qt.createComponent("qrc:/velmora/desktop/ui/MainWindow.qml").createObject(null)
        verify(win !== null)
        win.file_rows = two_million
        win.current_page = 2
        win.visible = true
        waitForRendering(win.contentItem)
    }

    function cleanup() {
        Animations.release()
        win.destroy()
        win = null
    }

    function item(name) {
        const found = findChild(win.contentItem, name)
        verify(found !== null, name)
        return found
    }
    function list() { return item("file_list") }
    function name_of(row) {
        return "file_" + String(row).padStart(7, "0") + "." + extensions[row % 8]
    }
    // The rows that meet the view, top to bottom.
    function rows() {
        const repeater = item("file_rows")
        const view = list()
        const out = []
        for (let i = 0; i < repeater.count; ++i) {
            const row = repeater.itemAt(i)
            const y = row.mapToItem(view, 0, 0).y
            if (row.visible && y + 44 > 0 && y < view.height)
                out.push(row)
        }
        return out.sort((a, b) => a.row_index - b.row_index)
    }
    function same_colour(actual, r, g, b, what) {
        verify(Math.round(actual.r * 255) === r && Math.round(actual.g * 255) === g
               && Math.round(actual.b * 255) === b, what + ": " + actual)
    }

    // At `position` every row that meets the view is shown, by the delegate that stands at its own place:
    // row n at n × 44 − position from the list's top, with the record of row n, and its divider drawn on
    // the 44th pixel line of its place.
    function check_rows_at(position, shot) {
        const view = list()
        view.position = position
        compare(view.position, position)
        const first = Math.floor(position / 44)
        const last = Math.min(Math.ceil((position + view.height) / 44) - 1, view.count - 1)
        const shown = rows()
        compare(shown.map(r => r.row_index), Array.from({length: last - first + 1}, (_, i) => first + i))
        for (const row of shown) {
            compare(row.name, name_of(row.row_index))
            compare(row.mapToItem(view, 0, 0).y, row.row_index * 44 - position, row.name)
            compare(row.height, 44)
            compare(row.width, view.width)
        }
        const image = grabImage(win.contentItem)
        const top = view.mapToItem(null, 0, 0)
        // In the gap between the type icon and the name, where a row draws nothing but its divider.
        const x = top.x + 66
        for (const row of shown) {
            const line = top.y + row.row_index * 44 + 43 - position
            if (line < top.y || line >= top.y + view.height)
                continue
            same_colour(image.pixel(x, line), 0xE2, 0xE8, 0xF0, row.name + " divider at " + line)
            // Above it the card's white, or the pale of the row under the pointer.
            if (line - 1 >= top.y && row.hovered)
                same_colour(image.pixel(x, line - 1), 0xF1, 0xF5, 0xF9, row.name + " above its divider")
            else if (line - 1 >= top.y)
                same_colour(image.pixel(x, line - 1), 0xFF, 0xFF, 0xFF, row.name + " above its divider")
        }
        if (shot)
            image.save(Program.shot_path(shot))
        return shown
    }

    function test_rows_stand_44_px_apart_from_top_to_end() {
        const view = list()
        compare(view.count, 2000000)
        compare(view.content_height, 88000000)
        compare(view.height, 594)
        compare(view.max_position, 88000000 - 594)
        // A view 594 px high meets at most 15 rows: that many are made, once.
        compare(view.slot_count, 15)
        compare(item("file_rows").count, 15)
        compare(view.rows_made, 15)

        check_rows_at(0)
        check_rows_at(44 * 1000000 + 17, "results-2m-middle.png")
        check_rows_at(44 * 1500000)
        check_rows_at(44 * 1999985 + 1)
        const end = check_rows_at(view.max_position, "results-2m-end.png")
        compare(end[end.length - 1].name, "file_1999999.bin")
        compare(end[end.length - 1].mapToItem(view, 0, 0).y, 594 - 44)
        // The last row's divider runs along the card's bottom: outside its rounded corners the page shows.
        const card = item("file_card")
        const corner = card.mapToItem(null, 0, card.height)
        const image = grabImage(win.contentItem)
        for (const x of [corner.x + 1, corner.x + card.width - 2])
            same_colour(image.pixel(x, corner.y - 1), 0xF8, 0xFA, 0xFC, "outside the card's corner at " + x)
        check_rows_at(44 * 2 + 30)
        compare(view.rows_made, 15)
        compare(item("file_rows").count, 15)
        compare(view.Accessible.role, Accessible.List)
    }

    function test_wheel_keys_and_scroll_bar() {
        const view = list()
        view.position = 44 * 1234567
        // A wheel notch glides three rows down, on the test's clock; a row that stays in view keeps its
        // delegate.
        Animations.drive()
        const kept = rows().find(r => r.row_index === 1234567 + 5)
        mouseWheel(view, 300, 100, 0, -120)
        verify(view.gliding)
        Animations.advance(view.glide_ms)
        compare(view.position, 44 * 1234567 + 132)
        compare(view.gliding, false)
        compare(kept.row_index, 1234567 + 5)
        compare(kept.mapToItem(view, 0, 0).y, 44 * 2)
        mouseWheel(view, 300, 100, 0, 240)
        Animations.advance(view.glide_ms)
        compare(view.position, 44 * 1234567 - 132)

        // A click on a row hands the list the keyboard.
        mouseClick(rows()[2], 300, 22)
        verify(view.activeFocus)
        const at = view.position
        keyClick(Qt.Key_Down)
        Animations.advance(view.glide_ms)
        compare(view.position, at + 44)
        keyClick(Qt.Key_PageDown)
        compare(view.page_step(), 13 * 44)
        Animations.advance(view.glide_ms)
        compare(view.position, at + 44 + 572)
        keyClick(Qt.Key_PageUp)
        keyClick(Qt.Key_Up)
        Animations.advance(view.glide_ms)
        compare(view.position, at)
        keyClick(Qt.Key_End)
        compare(view.position, view.max_position)
        compare(rows()[rows().length - 1].name, "file_1999999.bin")
        keyClick(Qt.Key_Home)
        compare(view.position, 0)
        compare(rows()[0].name, "file_0000000.jpg")

        // The scroll bar's handle dragged half way down and then to the end.
        const bar = item("file_scroll")
        compare(bar.visible, true)
        const handle = bar.contentItem
        const grip = handle.mapToItem(bar, handle.width / 2, handle.height / 2)
        mousePress(bar, grip.x, grip.y)
        mouseMove(bar, grip.x, grip.y + (bar.height - handle.height) / 2)
        mouseMove(bar, grip.x, grip.y + (bar.height - handle.height) / 2 + 1)
        verify(Math.abs(view.position - view.max_position / 2) < view.max_position / 50, view.position)
        compare(view.position, Math.round(view.position))
        check_rows_at(view.position)
        mouseMove(bar, grip.x, bar.height + 20)
        mouseRelease(bar, grip.x, bar.height + 20)
        compare(view.position, view.max_position)
        compare(rows()[rows().length - 1].name, "file_1999999.bin")
        compare(view.rows_made, 15)
    }

    function test_short_and_empty_lists() {
        const view = list()
        view.position = 44 * 1999000
        // A new, shorter list: the place is kept where it can be and the rows follow the count.
        win.file_rows = Program.made_up_list(20)
        compare(view.count, 20)
        compare(view.position, 20 * 44 - 594)
        compare(view.slot_count, 15)
        check_rows_at(view.position)
        win.file_rows = Program.made_up_list(5)
        compare(view.position, 0)
        compare(item("file_rows").count, 5)
        compare(rows().map(r => r.name), [0, 1, 2, 3, 4].map(name_of))
        compare(item("file_scroll").visible, false)
        Animations.drive()
        mouseWheel(view, 300, 100, 0, -120)
        Animations.advance(1000)
        compare(view.position, 0)
        Animations.release()
        // No rows: nothing is made and the content is empty.
        win.file_rows = Program.made_up_list(0)
        compare(view.count, 0)
        compare(view.content_height, 0)
        compare(view.slot_count, 0)
        compare(item("file_rows").count, 0)
        compare(view.position, 0)
        // A lower window: fewer rows are made, and the list still ends at its last row.
        win.file_rows = two_million
        win.height = 640
        tryCompare(view, "height", 640 - 54 - 72 - 40)
        compare(view.slot_count, 12)
        view.position = view.max_position
        check_rows_at(view.position)
    }
}
