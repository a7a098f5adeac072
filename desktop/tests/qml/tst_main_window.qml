import QtQuick
import QtTest

// MainWindow on its own, before any program code has touched it: the contract's first values, callbacks
// that nobody answers, and the background it draws.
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
        compare(image.pixel(10, 10), Qt.rgba(0xF8 / 255, 0xFA / 255, 0xFC / 255, 1))
        compare(image.pixel(win.width - 5, win.height - 5), Qt.rgba(0xF8 / 255, 0xFA / 255, 0xFC / 255, 1))
        win.visible = false
    }
}
