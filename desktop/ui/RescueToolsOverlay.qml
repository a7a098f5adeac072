// The dark bar along the window's bottom edge in the rescue environment: the logo entry that leads back to
// the source page, the command prompt, Notepad and the partitioning tool, the clock, and restart and shut
// down. Every entry raises its window callback at once; the handlers report failures as toasts.
import QtQuick

Rectangle {
    id: bar

    required property var root

    x: 0
    y: root.height - 46
    width: root.width
    height: 46
    color: Theme.tools_bar

    // The row: 10 px padding on the left, 20 on the right, 3 between cells. Width to spare is shared by the
    // first entry and the free space before the clock; every other cell keeps its natural width.
    readonly property var cells: {
        const natural = [logo.implicitWidth, 1, cmd.implicitWidth, notepad.implicitWidth, diskpart.implicitWidth,
                         0, clock.text === "" ? 0 : clock.implicitWidth, 12, reboot.implicitWidth,
                         shutdown.implicitWidth]
        let used = 30 + 3 * (natural.length - 1)
        for (const w of natural)
            used += w
        const spare = Math.max(width - used, 0)
        const widths = natural.slice()
        widths[0] += spare / 2
        widths[5] += spare / 2
        const xs = []
        let x = 10
        for (const w of widths) {
            xs.push(x)
            x += w + 3
        }
        return {x: xs, width: widths}
    }

    Rectangle {
        objectName: "rule"
        width: bar.width
        height: 1
        color: Theme.tools_rule
    }

    ToolMenuEntry {
        id: logo
        objectName: "logo_entry"
        x: bar.cells.x[0]
        y: 7
        width: bar.cells.width[0]
        height: 32
        icon: "logo"
        text: "Velmora"
        onClicked: bar.root.back_to_sources()
    }

    Rectangle {
        objectName: "separator"
        x: bar.cells.x[1]
        y: 10
        width: 1
        height: 26
        color: Theme.tools_rule
    }

    ToolMenuEntry {
        id: cmd
        objectName: "cmd_entry"
        x: bar.cells.x[2]
        y: 7
        width: bar.cells.width[2]
        height: 32
        text: "命令提示字元"
        onClicked: bar.root.launch_tool("cmd")
    }

    ToolMenuEntry {
        id: notepad
        objectName: "notepad_entry"
        x: bar.cells.x[3]
        y: 7
        width: bar.cells.width[3]
        height: 32
        text: "記事本"
        onClicked: bar.root.launch_tool("notepad")
    }

    ToolMenuEntry {
        id: diskpart
        objectName: "diskpart_entry"
        x: bar.cells.x[4]
        y: 7
        width: bar.cells.width[4]
        height: 32
        text: "磁碟分割"
        onClicked: bar.root.launch_tool("diskpart")
    }

    Text {
        id: clock
        objectName: "clock"
        x: bar.cells.x[6]
        y: (46 - implicitHeight) / 2
        width: bar.cells.width[6]
        text: bar.root.clock_text
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignRight
        font.family: Theme.font_family
        font.pixelSize: 11
        color: Theme.muted
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    ToolMenuEntry {
        id: reboot
        objectName: "reboot_entry"
        x: bar.cells.x[8]
        y: 7
        width: bar.cells.width[8]
        height: 32
        text: "重新開機"
        onClicked: bar.root.power(true)
    }

    ToolMenuEntry {
        id: shutdown
        objectName: "shutdown_entry"
        x: bar.cells.x[9]
        y: 7
        width: bar.cells.width[9]
        height: 32
        text: "關機"
        danger: true
        onClicked: bar.root.power(false)
    }
}
