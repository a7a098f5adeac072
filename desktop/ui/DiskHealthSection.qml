// The side panel's disk health section: one card per row of the window's disk_health_rows, stacked 9 px
// apart in a scrolling area whose right-hand 8 px stay free of cards. The cards are as wide as the scrolled
// content less 8 px and are measured at that width; a list shorter than the section is stretched over its
// height, one that is taller or wider scrolls, with a scroll bar only in a direction that has a range. No
// text, callback or accessible item of its own: the cards show everything.
import QtQuick
import QtQuick.Controls

Flickable {
    id: section

    required property var root

    // It asks for no height beyond its least, so the panel's floor decides the card's height.
    readonly property real minimum_height: 50
    implicitHeight: 0

    // Rises when a card comes or goes, so that the sums below are taken again.
    property int revision: 0
    readonly property var cards_list: {
        revision
        const out = []
        for (let i = 0; i < cards.count; ++i) {
            const c = cards.itemAt(i)
            if (c)
                out.push(c)
        }
        return out
    }
    readonly property real list_minimum_width: cards_list.reduce((w, c) => Math.max(w, c.minimum_width), 0) + 8
    readonly property real list_minimum_height: cards_list.reduce((h, c) => h + c.implicitHeight, 0)
                                                + 9 * Math.max(cards_list.length - 1, 0)
    readonly property real card_width: contentWidth - 8
    // Each card's y and height: its own height and an even share of what the section has to spare.
    readonly property var card_places: {
        const n = cards_list.length
        const spare = n > 0 ? Math.max(contentHeight - list_minimum_height, 0) / n : 0
        const out = []
        let y = 0
        for (const c of cards_list) {
            out.push([y, c.implicitHeight + spare])
            y += c.implicitHeight + spare + 9
        }
        return out
    }

    clip: true
    boundsBehavior: Flickable.StopAtBounds
    contentWidth: Math.max(width, list_minimum_width)
    contentHeight: Math.max(height, list_minimum_height)

    ScrollBar.vertical: ScrollBar {
        objectName: "vertical_bar"
        policy: section.contentHeight > section.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
    }
    ScrollBar.horizontal: ScrollBar {
        objectName: "horizontal_bar"
        policy: section.contentWidth > section.width ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
    }

    Repeater {
        id: cards
        objectName: "cards"
        model: section.root ? section.root.disk_health_rows : []
        onItemAdded: section.revision++
        onItemRemoved: section.revision++

        delegate: DiskHealthCard {
            objectName: "disk_health_card"
            host: section
            width: section.card_width
        }
    }
}
