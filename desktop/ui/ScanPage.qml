// The scan page: the progress of the running scan.
// The window makes it while its condition holds and lets it go after, and gives it its place and size;
// `root` is the window, whose properties it reads and whose callbacks it raises.
//
// One column, 22 px in from every side and centred vertically in the page, holds from top to bottom: the
// phase and the current step, the progress bar, six figures, the disk-damage notice while sectors have been
// skipped, and the buttons to pause or continue, to stop and to see the results. Everything follows the
// properties the program's progress poll writes; the page keeps nothing of its own.
import QtQuick

Item {
    id: page

    required property var root

    readonly property real column: width - 44
    readonly property bool damaged: root.bad_sectors_text !== ""
    readonly property real header_height: Math.ceil(title.implicitHeight) + 4 + Math.ceil(status.implicitHeight)
    readonly property real column_height: header_height + 10 + 62 + 38 + 3 * 16 + (damaged ? 36 + 16 : 0)
    readonly property real column_top: 22 + Math.max(height - 44 - column_height, 0) / 2

    // The figures' captions, in the order of the tiles; the list never changes.
    readonly property var stat_captions: ["進度", "速度", "已找到", "其中已刪除", "已經過", "剩餘"]

    // Widths of cells in a row that each take their natural width plus an equal share of what the row has
    // to spare; with nothing to spare they keep their natural widths and the row runs on.
    function equal_shares(naturals, total, spacing) {
        const used = naturals.reduce((sum, w) => sum + w, 0) + spacing * Math.max(naturals.length - 1, 0)
        const share = naturals.length > 0 ? Math.max(total - used, 0) / naturals.length : 0
        return naturals.map(w => w + share)
    }

    // Tiles made so far: reading it makes the widths below look again once every tile exists.
    property int tiles_made: 0
    readonly property var tile_widths: {
        page.tiles_made
        const naturals = []
        for (let i = 0; i < tiles.count; ++i) {
            const t = tiles.itemAt(i)
            naturals.push(t ? t.natural_width : 0)
        }
        return equal_shares(naturals, column, 12)
    }

    Item {
        objectName: "header"
        x: 22
        y: page.column_top
        width: page.column
        height: page.header_height

        Text {
            id: title
            objectName: "title"
            width: parent.width
            text: page.root.scan_phase
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            font.family: Theme.font_family
            font.pixelSize: 21
            font.weight: Font.ExtraBold
            color: Theme.text
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Text {
            id: status
            objectName: "status"
            y: Math.ceil(title.implicitHeight) + 4
            width: parent.width
            text: page.root.scan_status
            textFormat: Text.PlainText
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
            font.family: Theme.font_family
            font.pixelSize: 11
            color: Theme.secondary
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    Rectangle {
        id: track
        objectName: "progress_track"
        x: 22
        y: page.column_top + page.header_height + 16
        width: page.column
        height: 10
        radius: 5
        color: Theme.frame

        Rectangle {
            objectName: "progress_fill"
            height: 10
            radius: 5
            // Amber once a scan has ended without reading everything.
            color: page.root.scan_loss_text !== "" ? Theme.warning : Theme.accent
            width: track.width * page.root.scan_percent / 100
            Behavior on width {
                NumberAnimation { duration: 200; easing.type: Easing.Linear }
            }
        }
    }

    Item {
        id: tile_row
        objectName: "tiles_row"
        x: 22
        y: track.y + 10 + 16
        width: page.column
        height: 62

        Repeater {
            id: tiles
            objectName: "tiles"
            model: page.stat_captions
            onItemAdded: page.tiles_made += 1
            delegate: ScanStatTile {
                required property string modelData
                required index
                objectName: "tile_" + index
                root: page.root
                caption: modelData
                width: page.tile_widths[index] || 0
                x: {
                    let at = 0
                    for (let i = 0; i < index; ++i)
                        at += (page.tile_widths[i] || 0) + 12
                    return at
                }
            }
        }
    }

    Loader {
        objectName: "damage_slot"
        active: page.damaged
        visible: active
        x: 22
        y: tile_row.y + 62 + 16
        width: page.column
        height: 36
        sourceComponent: DiskDamageNotice { objectName: "damage_notice"; root: page.root }
    }

    // The three buttons side by side, as a group in the middle of the column.
    Row {
        objectName: "button_row"
        x: 22 + (page.column - width) / 2
        y: tile_row.y + 62 + 16 + (page.damaged ? 36 + 16 : 0)
        height: 38
        spacing: 10

        IconButton {
            objectName: "pause_button"
            width: implicitWidth
            icon: page.root.scan_paused ? "play" : "pause"
            text: page.root.scan_paused ? "繼續" : "暫停"
            onClicked: page.root.toggle_pause()
        }
        IconButton {
            objectName: "stop_button"
            width: implicitWidth
            icon: "stop"
            text: "停止"
            onClicked: page.root.stop_scan()
        }
        TextButton {
            objectName: "results_button"
            width: implicitWidth
            text: page.root.scan_finished ? "查看結果" : "邊掃邊看結果"
            onClicked: page.root.show_results()
        }
    }
}
