// A vector icon: the one of the 28 outlines whose id is `name`, drawn in `colour` in a `size` × `size` glyph
// area at (glyph_x, glyph_y) of the icon's box; any other name draws nothing. The box is the glyph area
// unless the host makes it larger. Nothing here is seen by accessibility tools or takes input.
import QtQuick
import Velmora.Native

Item {
    id: icon

    property string name: ""
    property color colour: Theme.secondary
    property real size: 16
    // A tenth of the size unless the host sets a width of its own, which then stays when the size changes.
    property real stroke_width: size / 10
    property real glyph_x: 0
    property real glyph_y: 0
    // Whether `name` is one of the 28 ids.
    readonly property bool shown: shape.shown

    implicitWidth: size
    implicitHeight: size

    IconShape {
        id: shape
        objectName: "shape"
        anchors.fill: parent
        name: icon.name
        colour: icon.colour
        size: icon.size
        stroke_width: icon.stroke_width
        glyph_x: icon.glyph_x
        glyph_y: icon.glyph_y
    }
}
