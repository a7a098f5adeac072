import QtQuick
import QtQuick.Window
import QtTest
import "qrc:/velmora/desktop/ui"

// Icon: each of the 28 outlines at two sizes in two colours, pixel for pixel against the same outline drawn
// by Qt SVG at the same fit; names that are none of the ids; stroke widths that follow the size or stay.
TestCase {
    id: test
    name: "Icon"
    when: windowShown

    // A window of its own: the test's own view is not drawn by the software renderer offscreen.
    Window {
        id: stage
        width: 720
        height: 360
        visible: true
        color: "white"

        Item {
            id: canvas
            anchors.fill: parent
        }
    }

    Component {
        id: icon_component
        Icon {}
    }

    function shot_of(items) {
        waitForRendering(canvas)
        return Pixels.shot(canvas)
    }

    function test_every_icon_matches_its_outline_drawn_by_qt_svg() {
        const names = Pixels.icon_names()
        compare(names.length, 28)
        compare(names[0], "check")
        compare(names[27], "logo")
        const cases = []
        for (const name of names)
            for (const size of [15, 30])
                for (const colour of ["#2563EB", "#E11D48"])
                    cases.push({name: name, size: size, colour: colour})
        // A host's own stroke width, which stays when the size changes.
        cases.push({name: "check", size: 11, colour: "#2563EB", stroke_width: 1.6})
        const icons = cases.map((c, i) => {
            const props = {name: c.name, size: c.size, colour: c.colour, x: 4 + (i % 20) * 35, y: 4 + Math.floor(i / 20) * 35}
            if (c.stroke_width !== undefined)
                props.stroke_width = c.stroke_width
            return createTemporaryObject(icon_component, canvas, props)
        })
        const shot = shot_of()
        // The two painters flatten curves a little apart (up to 13 in a channel at 15 px); an outline a
        // quarter pixel off, or a corner cut to a bevel, differs by far more.
        for (let i = 0; i < cases.length; ++i) {
            const c = cases[i]
            verify(icons[i].shown, c.name)
            compare(icons[i].stroke_width, c.stroke_width !== undefined ? c.stroke_width : c.size / 10)
            const difference = Pixels.compare_icon(shot, icons[i], c.name, c.size, icons[i].stroke_width, c.colour,
                                                   "white", 16)
            compare(difference, "", c.name + " at " + c.size + " in " + c.colour)
        }
    }

    // The shown shape follows a new colour and size at once; a size of 0 draws nothing.
    function test_colour_and_size_follow_the_host() {
        const icon = createTemporaryObject(icon_component, canvas, {name: "disk", x: 10, y: 10})
        compare(icon.colour, "#64748b")
        compare(icon.size, 16)
        compare(icon.stroke_width, 1.6)
        compare(icon.width, 16)
        icon.colour = "#10B981"
        icon.size = 32
        compare(icon.stroke_width, 3.2)
        compare(icon.width, 32)
        let shot = shot_of()
        compare(Pixels.compare_icon(shot, icon, "disk", 32, 3.2, "#10B981", "white", 16), "")
        const fixed = createTemporaryObject(icon_component, canvas, {name: "check", x: 60, y: 10, stroke_width: 1.6})
        fixed.size = 24
        compare(fixed.stroke_width, 1.6)
        icon.size = 0
        shot = shot_of()
        compare(Pixels.ink(shot, icon, 32, "white"), 0)
    }

    function test_other_names_draw_nothing() {
        const names = ["", "Check", "check ", " logo", "disks", "warn"]
        const icons = names.map((n, i) => createTemporaryObject(icon_component, canvas,
                                                                {name: n, size: 24, x: 10 + i * 30, y: 10}))
        const shot = shot_of()
        for (let i = 0; i < names.length; ++i) {
            verify(!icons[i].shown, "'" + names[i] + "'")
            compare(Pixels.ink(shot, icons[i], 24, "white"), 0, "'" + names[i] + "'")
        }
        // A name that becomes an id draws from then on, and stops when it is none again.
        icons[1].name = "check"
        verify(Pixels.ink(shot_of(), icons[1], 24, "white") > 20)
        icons[1].name = "checks"
        compare(Pixels.ink(shot_of(), icons[1], 24, "white"), 0)
    }

    // Filled shapes have no inset: "play" at 24 covers its triangle exactly, "stop" at 16 its square from
    // 4.333 to 11.667.
    function test_filled_shapes_fill_their_outline_without_inset() {
        const play = createTemporaryObject(icon_component, canvas, {name: "play", size: 24, colour: "black", x: 10, y: 10})
        const stop = createTemporaryObject(icon_component, canvas, {name: "stop", size: 16, colour: "black", x: 50, y: 10})
        const image = grabImage(canvas)
        compare(image.pixel(10 + 9, 10 + 12), Qt.rgba(0, 0, 0, 1))     // inside the triangle
        compare(image.pixel(10 + 6, 10 + 12), Qt.rgba(1, 1, 1, 1))     // left of its base at x 7.5
        compare(image.pixel(10 + 19, 10 + 12), Qt.rgba(1, 1, 1, 1))    // right of its tip at x 19
        compare(image.pixel(50 + 5, 10 + 5), Qt.rgba(0, 0, 0, 1))
        compare(image.pixel(50 + 10, 10 + 10), Qt.rgba(0, 0, 0, 1))
        compare(image.pixel(50 + 3, 10 + 8), Qt.rgba(1, 1, 1, 1))
        compare(image.pixel(50 + 12, 10 + 8), Qt.rgba(1, 1, 1, 1))
    }
}
