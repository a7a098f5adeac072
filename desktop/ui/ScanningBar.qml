// The strip the results page shows while a scan still runs, 44 px high: a turning busy arc, the phase with
// the percentage, a progress track that takes the width the other cells leave, the files found with the
// time remaining, and the pause-or-continue and stop buttons. It keeps nothing of its own; `root` is the
// window, whose scan properties it shows and whose toggle_pause and stop_scan it raises.
import QtQuick
import QtQuick.Shapes

Rectangle {
    id: bar

    property var root: null

    readonly property real percent: root ? root.scan_percent : 0
    readonly property bool paused: root ? root.scan_paused : false

    // The percentage to a tenth, an exact half away from zero, written without a trailing ".0".
    function percent_text(p) {
        const tenths = Math.round(Math.abs(p) * 10) * (p < 0 ? -1 : 1)
        return String(tenths / 10 + 0)
    }

    // 12 px of padding at the left, 10 at the right, 12 between the six cells; the track takes the rest.
    readonly property real track_width: Math.max(width - 82 - 15 - phase.implicitWidth - counts.implicitWidth
                                                 - pause_button.implicitWidth - stop_button.implicitWidth, 0)

    implicitHeight: 44
    height: 44
    radius: 10
    border.width: 1
    border.color: Theme.scanning_frame
    color: Theme.pale_accent

    // Drawn as an arc of its own: the toolkit's busy indicator draws nothing this small.
    Item {
        id: spinner
        objectName: "busy"
        x: 12
        y: 14.5
        width: 15
        height: 15
        Accessible.role: Accessible.ProgressBar
        Accessible.name: ""

        Shape {
            anchors.fill: parent
            antialiasing: true
            ShapePath {
                strokeColor: Theme.accent
                strokeWidth: 2
                fillColor: Theme.transparent
                capStyle: ShapePath.RoundCap
                PathAngleArc {
                    centerX: 7.5
                    centerY: 7.5
                    radiusX: 6
                    radiusY: 6
                    startAngle: 0
                    sweepAngle: 270
                }
            }
        }

        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 900
            loops: Animation.Infinite
            running: true
        }
    }

    Text {
        id: phase
        objectName: "phase"
        x: 39
        y: (44 - implicitHeight) / 2
        width: implicitWidth
        text: (bar.root ? bar.root.scan_phase : "") + " " + bar.percent_text(bar.percent) + "%"
        textFormat: Text.PlainText
        font.family: Theme.font_family
        font.pixelSize: 11
        font.weight: Font.Bold
        color: Theme.accent_pressed
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Rectangle {
        id: track
        objectName: "track"
        x: phase.x + phase.width + 12
        y: 19
        width: bar.track_width
        height: 6
        radius: 3
        border.width: 0
        color: Theme.white

        Rectangle {
            objectName: "fill"
            width: track.width * bar.percent / 100
            height: 6
            radius: 3
            border.width: 0
            color: Theme.accent
            Behavior on width {
                NumberAnimation { duration: 200; easing.type: Easing.Linear }
            }
        }
    }

    Text {
        id: counts
        objectName: "counts"
        x: track.x + track.width + 12
        y: (44 - implicitHeight) / 2
        width: implicitWidth
        text: "已找到 " + (bar.root ? bar.root.found_text : "") + "　剩餘 " + (bar.root ? bar.root.remaining_text : "")
        textFormat: Text.PlainText
        font.family: Theme.font_family
        font.pixelSize: 10
        color: Theme.secondary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    IconButton {
        id: pause_button
        objectName: "pause_button"
        x: counts.x + counts.width + 12
        y: 5
        width: implicitWidth
        icon: bar.paused ? "play" : "pause"
        text: bar.paused ? "繼續" : "暫停"
        onClicked: if (bar.root) bar.root.toggle_pause()
    }

    IconButton {
        id: stop_button
        objectName: "stop_button"
        x: pause_button.x + pause_button.width + 12
        y: 5
        width: implicitWidth
        icon: "stop"
        text: "停止"
        onClicked: if (bar.root) bar.root.stop_scan()
    }
}
