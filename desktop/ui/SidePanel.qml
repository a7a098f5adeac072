// The side panel over the whole window: a scrim, and on it a white card centred in the window with a header
// (icon, title, subtitle, close box), the one section that the window's side_panel names, and a footer (the
// hex view's verdict and a close button). The window makes it while side_panel is not 0 and gives it the
// whole window; `root` is the window, whose properties it reads and whose callbacks it raises. A click on
// the scrim, the close box or the close button raises close_panel; a click elsewhere on the card does
// nothing. Nothing animates and no key closes it.
//
// Each section sits 18 px in from the card's sides and 18 px below the header, as wide as the card less
// 36 px, and tells the panel its preferred height at that width (implicitHeight) and its least height
// (minimum_height); the card is as tall as the section wants, never less than the section's floor, and
// never closer than 40 px to the window's edges.
import QtQuick

Item {
    id: panel

    required property var root

    readonly property int section: root ? root.side_panel : 0
    readonly property real card_width: Math.min(width - 80, section === 4 ? 820 : section === 1 ? 600
                                                          : section === 6 ? 560 : 470)
    readonly property real height_floor: section === 4 ? 520 : section === 1 || section === 6 ? 430 : 0
    // The section shown now, or null for a value that names none.
    readonly property Item current: health_slot.item || settings_slot.item || hex_slot.item || imaging_slot.item
                                    || save_slot.item || null
    readonly property real section_minimum: current ? current.minimum_height : 0
    readonly property real section_preferred: current ? Math.max(current.implicitHeight, section_minimum) : 0
    readonly property real card_height: Math.min(height - 80, Math.max(58 + 36 + section_preferred + 52,
                                                                        height_floor))
    // The height every section is laid out with: what the card leaves, but not less than the section needs.
    readonly property real section_height: Math.max(card_height - 146, section_minimum)

    readonly property string icon_name: section === 1 ? "pulse" : section === 3 ? "sliders" : section === 4 ? "code"
                                        : section === 6 ? "folder" : "clone"
    readonly property string title_text: section === 1 ? "磁碟健康度 (S.M.A.R.T.)" : section === 3 ? "設定"
                                         : section === 4 ? root.hex_title : section === 6 ? "選擇儲存位置"
                                         : "磁碟映像"
    readonly property string subtitle_text: section === 1 ? "每顆實體磁碟的狀態與原始屬性值"
                                            : section === 3 ? "影響掃描時佔用的系統資源"
                                            : section === 4 ? root.hex_info
                                            : section === 6 ? "救出來的檔案要寫到哪一顆磁碟"
                                            : "把瀕臨故障的硬碟完整複製成檔案"

    Rectangle {
        id: scrim
        objectName: "scrim"
        anchors.fill: parent
        color: Theme.scrim

        MouseArea {
            objectName: "scrim_touch"
            anchors.fill: parent
            // Taking the pointer's hover too keeps the page below from lighting up through the scrim.
            hoverEnabled: true
            onClicked: if (panel.root) panel.root.close_panel()
        }
    }

    Rectangle {
        id: card
        objectName: "card"
        x: (panel.width - width) / 2
        y: (panel.height - height) / 2
        width: panel.card_width
        height: panel.card_height
        radius: 14
        color: Theme.white
        // Everything in the card stays inside it when the window is too short for header, section and footer.
        clip: true

        // Clicks on the card's empty parts end here, short of the scrim.
        MouseArea {
            objectName: "card_touch"
            anchors.fill: parent
            hoverEnabled: true
        }

        Item {
            id: header
            objectName: "header_band"
            width: card.width
            height: 58

            // The band's fill inside the card's 1 px border, rounded at the top like the card.
            Rectangle {
                x: 1
                y: 1
                width: Math.max(card.width - 2, 0)
                height: 57
                radius: 13
                color: Theme.background
            }
            Rectangle {
                x: 1
                y: 20
                width: Math.max(card.width - 2, 0)
                height: 37
                color: Theme.background
            }
            Rectangle {
                objectName: "header_rule"
                y: 57
                width: card.width
                height: 1
                color: Theme.frame
            }

            Rectangle {
                objectName: "icon_badge"
                x: 16
                y: 12
                width: 34
                height: 34
                radius: 9
                color: Theme.pale_accent

                Icon {
                    objectName: "panel_icon"
                    width: 34
                    height: 34
                    size: 17
                    glyph_x: (34 - size) / 2
                    glyph_y: (34 - size) / 2
                    name: panel.icon_name
                    colour: Theme.accent
                }
            }

            Item {
                objectName: "title_column"
                x: 61
                width: Math.max(card.width - 112, 0)
                height: 58

                Text {
                    id: title
                    objectName: "panel_title"
                    y: (58 - implicitHeight - 1 - subtitle.implicitHeight) / 2
                    width: parent.width
                    height: implicitHeight
                    text: panel.title_text
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.family: Theme.font_family
                    font.pixelSize: 14
                    font.weight: Font.ExtraBold
                    color: Theme.text
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                Text {
                    id: subtitle
                    objectName: "panel_subtitle"
                    y: title.y + title.implicitHeight + 1
                    width: parent.width
                    height: implicitHeight
                    text: panel.subtitle_text
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.family: Theme.font_family
                    font.pixelSize: 10
                    color: Theme.muted
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }

            Rectangle {
                objectName: "close_box"
                x: card.width - 40
                y: 15
                width: 28
                height: 28
                radius: 7
                color: close_touch.containsMouse ? Theme.frame : Theme.transparent

                Icon {
                    objectName: "close_icon"
                    width: 28
                    height: 28
                    size: 13
                    glyph_x: (28 - size) / 2
                    glyph_y: (28 - size) / 2
                    name: "close"
                    colour: Theme.secondary
                }

                MouseArea {
                    id: close_touch
                    objectName: "close_touch"
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: if (panel.root) panel.root.close_panel()
                }
            }
        }

        // The section area between header and footer; a section is made while side_panel names it.
        Item {
            id: body
            objectName: "section_area"
            y: 58
            width: card.width
            height: Math.max(card.height - 110, 0)

            Loader {
                id: health_slot
                objectName: "disk_health_slot"
                x: 18
                y: 18
                width: Math.max(card.width - 36, 50)
                height: panel.section_height
                active: panel.section === 1
                visible: active
                sourceComponent: DiskHealthSection { objectName: "disk_health_section"; root: panel.root }
            }
            Loader {
                id: settings_slot
                objectName: "settings_slot"
                x: 18
                y: 18
                width: Math.max(card.width - 36, 0)
                height: panel.section_height
                active: panel.section === 3
                visible: active
                sourceComponent: SettingsSection { objectName: "settings_section"; root: panel.root }
            }
            Loader {
                id: hex_slot
                objectName: "hex_view_slot"
                x: 18
                y: 18
                width: Math.max(card.width - 36, 0)
                height: panel.section_height
                active: panel.section === 4
                visible: active
                sourceComponent: HexViewSection { objectName: "hex_view_section"; root: panel.root }
            }
            Loader {
                id: imaging_slot
                objectName: "disk_imaging_slot"
                x: 18
                y: 18
                width: Math.max(card.width - 36, 0)
                height: panel.section_height
                active: panel.section === 5
                visible: active
                sourceComponent: DiskImagingSection { objectName: "disk_imaging_section" }
            }
            Loader {
                id: save_slot
                objectName: "save_location_slot"
                x: 18
                y: 18
                width: Math.max(card.width - 36, 0)
                height: panel.section_height
                active: panel.section === 6
                visible: active
                sourceComponent: SaveLocationSection { objectName: "save_location_section"; root: panel.root }
            }
        }

        Item {
            id: footer
            objectName: "footer_band"
            y: card.height - 52
            width: card.width
            height: 52

            Rectangle {
                x: 1
                y: 0
                width: Math.max(card.width - 2, 0)
                height: 51
                radius: 13
                color: Theme.background
            }
            Rectangle {
                x: 1
                y: 0
                width: Math.max(card.width - 2, 0)
                height: 31
                color: Theme.background
            }
            Rectangle {
                objectName: "footer_rule"
                width: card.width
                height: 1
                color: Theme.frame
            }

            Text {
                id: verdict
                objectName: "verdict"
                x: 18
                y: (52 - implicitHeight) / 2
                width: Math.max(card.width - 42 - close_button.width, 0)
                height: implicitHeight
                text: panel.section === 4 ? panel.root.hex_verdict : ""
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.family: Theme.font_family
                font.pixelSize: 11
                font.weight: Font.DemiBold
                color: Theme.good
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            IconButton {
                id: close_button
                objectName: "close_button"
                x: card.width - 14 - width
                y: 9
                width: implicitWidth
                text: "關閉"
                onClicked: if (panel.root) panel.root.close_panel()
            }
        }

        // The card's frame, drawn over the bands it encloses.
        Rectangle {
            objectName: "card_frame"
            anchors.fill: parent
            radius: 14
            color: Theme.transparent
            border.width: 1
            border.color: Theme.frame
        }
    }
}
