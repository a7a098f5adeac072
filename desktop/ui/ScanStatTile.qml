// One figure of the running scan: a white 62 px card with a caption above a bold value. The value is the
// window's property for the tile's place in the row (0 progress, 1 speed, 2 found, 3 of them deleted, in
// red, 4 elapsed, 5 and beyond remaining). The host gives it its place and width; `natural_width` is the
// width its wider text needs.
import QtQuick

Rectangle {
    id: tile

    required property var root
    property int index: 0
    property string caption: ""

    // The progress to a tenth of a per cent, halves away from zero, in its shortest form.
    readonly property string percent_text: {
        const p = Number(root.scan_percent) || 0
        return String(Math.sign(p) * Math.round(Math.abs(p) * 10) / 10) + "%"
    }
    readonly property string value: index === 0 ? percent_text
                                  : index === 1 ? root.speed_text
                                  : index === 2 ? root.found_text
                                  : index === 3 ? root.deleted_found_text
                                  : index === 4 ? root.elapsed_text
                                  : root.remaining_text
    readonly property real natural_width: Math.ceil(Math.max(caption_text.implicitWidth,
                                                             value_text.implicitWidth)) + 22

    height: 62
    radius: 14
    color: Theme.white
    border.width: 1
    border.color: Theme.frame

    readonly property real block: Math.ceil(caption_text.implicitHeight) + 3 + Math.ceil(value_text.implicitHeight)

    Text {
        id: caption_text
        objectName: "caption"
        x: 11
        y: (62 - tile.block) / 2
        width: Math.max(tile.width - 22, 0)
        text: tile.caption
        textFormat: Text.PlainText
        font.family: Theme.font_family
        font.pixelSize: 10
        color: Theme.muted
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Text {
        id: value_text
        objectName: "value"
        x: 11
        y: caption_text.y + Math.ceil(caption_text.implicitHeight) + 3
        width: Math.max(tile.width - 22, 0)
        text: tile.value
        textFormat: Text.PlainText
        font.family: Theme.font_family
        font.pixelSize: 15
        font.weight: Font.ExtraBold
        color: tile.index === 3 ? Theme.critical : Theme.text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
