import QtQuick
import QtQuick.Window
import QtTest

// Photographs of the side panel with each section, under an X server (tools/xvfb_run.sh): the window with
// the real desktop behind it in the rescue environment, on the demo machine with disks of every health
// level, driven through its buttons and callbacks. Each picture is saved twice in the build folder's
// desktop/tests/screenshots: the window as drawn (NAME.png) and the X screen (NAME-x11.png), to be looked at.
TestCase {
    id: test
    name: "SidePanelScreens"
    when: windowShown

    property var win: null

    function initTestCase() {
        Program.watch()
        const health = {
            ata_good: {kind: "ata", rotation: 7200, thresholds: [[5, 140]],
                       attributes: [[5, 200, 200, 0], [9, 87, 87, 9876], [194, 114, 100, 36]]},
            ata_warning: {kind: "ata", rotation: 1, thresholds: [[5, 10]],
                          attributes: [[5, 100, 100, 8], [9, 99, 99, 2000], [194, 67, 50, 33], [241, 99, 99, 4882812500]]},
            nvme_critical: {kind: "nvme", critical_warning: 4, available_spare: 100, spare_threshold: 10,
                            percentage_used: 10, temperature_k: 320, power_on_hours: 26000, data_units_written: 90000000}
        }
        const folder = Program.machine({
            health: health,
            disks: [{model: "WDC WD10EZEX", bus: "sata", size: 1e12, health: "ata_good"},
                    {model: "Samsung SSD 870", bus: "sata", size: 1e12, health: "ata_warning"},
                    {model: "KIOXIA EXCERIA", bus: "nvme", size: 2.56e11, health: "nvme_critical"},
                    {model: "", bus: "usb", removable: true, size: 32e9}],
            volumes: [{letter: "D", disk: 0, offset: 66060288, length: 1048576, label: "DATA", filesystem: "NTFS",
                       total_bytes: 1048576, free_bytes: 524288},
                      {letter: "G", folder: "g", label: "外接", filesystem: "exFAT", drive_type: "removable",
                       total_bytes: 64e9, free_bytes: 60e9}]})
        verify(folder !== "")
        win = Qt.createComponent("qrc:/velmora/desktop/ui/MainWindow.qml").createObject(null)
        verify(Program.start(win, true))
        // Without a window manager the full-screen request is not carried out: the window takes the screen.
        win.x = 0
        win.y = 0
        win.width = 1280
        win.height = 800
        win.visible = true
        tryCompare(win, "height", 800)
    }

    function cleanupTestCase() {
        Program.finish(win)
        compare(Program.warnings(), [])
    }

    function child(name) {
        const found = findChild(win.contentItem, name)
        verify(found !== null, name)
        return found
    }

    function shoot(name) {
        waitForRendering(win.contentItem)
        const saved = Program.screenshot(win.contentItem, name)
        compare(saved.length, 2, name + ": " + saved)
    }

    function test_1_disk_health() {
        mouseClick(child("health_button"))
        compare(win.side_panel, 1)
        shoot("side-panel-disk-health")
        win.close_panel()
    }

    function test_2_settings() {
        win.throttle = true
        mouseClick(child("settings_button"))
        compare(win.side_panel, 3)
        shoot("side-panel-settings")
        win.close_panel()
    }

    function test_3_disk_imaging() {
        mouseClick(child("imaging_button"))
        compare(win.side_panel, 5)
        shoot("side-panel-disk-imaging")
        win.close_panel()
    }

    function id_of(name) {
        for (let i = 0; i < win.file_rows.count; ++i)
            if (win.file_rows.get(i).name === name)
                return win.file_rows.get(i).id
        return -1
    }

    function test_4_hex_view() {
        win.select_source("volume:C:")
        win.scan_mode = 0
        win.begin_scan()
        tryCompare(win, "scan_finished", true, 30000)
        tryVerify(() => Program.settled(), 30000)
        win.show_hex(id_of("生日.jpg"))
        compare(win.side_panel, 4)
        shoot("side-panel-hex-view")
        win.show_hex(id_of("讀我.txt"))
        compare(win.hex_verdict, "讀取失敗")
        shoot("side-panel-hex-view-failed-read")
        win.close_panel()
    }

    function test_5_save_location() {
        win.choose_destination()
        compare(win.side_panel, 6)
        const section = child("save_location_slot").item
        const rows = findChild(section, "destination_rows")
        mouseClick(rows.itemAt(2))
        compare(win.dest_selected, 2)
        shoot("side-panel-save-location")
        const field = findChild(section, "subfolder_field")
        field.remove(0, field.length)
        field.insert(0, "照片\\..\\CON")
        shoot("side-panel-save-location-refused")
        win.close_panel()
    }
}
