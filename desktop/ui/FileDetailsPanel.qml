// The details of the file last opened from the list: name, full path, size beside the repairability, where
// its data lies on the disk, each value under its caption, and for a deleted file whose space a later file
// took, what was overwritten. It shows the window's detail_* texts as
// they are and is as high as they need: the name and the path wrap, the other values stay on one line.
import QtQuick

Item {
    id: panel

    property var root: null

    // Caption, 1 px, value; 7 px between the four groups.
    implicitWidth: 232
    implicitHeight: elsewhere_group.active ? elsewhere_group.y + elsewhere_group.height
                  : reused_group.active ? reused_group.y + reused_group.height
                                        : location_group.y + location_group.height

    component Caption: Text {
        textFormat: Text.PlainText
        font.family: Theme.font_family
        font.pixelSize: 9
        color: Theme.muted
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    component Value: Text {
        textFormat: Text.PlainText
        font.family: Theme.font_family
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Item {
        id: name_group
        objectName: "name_group"
        width: 232
        height: name_value.y + name_value.height

        Caption {
            id: name_caption
            width: 232
            text: "檔名"
        }
        Value {
            id: name_value
            objectName: "detail_name"
            y: name_caption.implicitHeight + 1
            width: 232
            height: implicitHeight
            text: panel.root ? panel.root.detail_name : ""
            wrapMode: Text.Wrap
            font.pixelSize: 11
            font.weight: Font.Bold
            color: Theme.text
        }
    }

    Item {
        id: path_group
        objectName: "path_group"
        y: name_group.height + 7
        width: 232
        height: path_value.y + path_value.height

        Caption {
            id: path_caption
            width: 232
            text: "完整路徑"
        }
        Value {
            id: path_value
            objectName: "detail_path"
            y: path_caption.implicitHeight + 1
            width: 232
            height: implicitHeight
            text: panel.root ? panel.root.detail_path : ""
            wrapMode: Text.Wrap
            font.pixelSize: 9
            color: Theme.secondary
        }
    }

    // Size and repairability side by side in 232 px, 10 px apart: each column its natural width and half of
    // what the two leave.
    Item {
        id: figures
        objectName: "figures"
        y: path_group.y + path_group.height + 7
        width: 232
        height: Math.max(size_column.height, confidence_column.height)

        readonly property real spare: 232 - 10 - size_column.natural - confidence_column.natural

        Item {
            id: size_column
            objectName: "size_column"
            readonly property real natural: Math.max(size_caption.implicitWidth, size_value.implicitWidth)
            width: Math.max(natural + figures.spare / 2, 0)
            height: size_value.y + size_value.implicitHeight

            Caption {
                id: size_caption
                width: size_column.width
                text: "大小"
            }
            Value {
                id: size_value
                objectName: "detail_size"
                y: size_caption.implicitHeight + 1
                width: size_column.width
                text: panel.root ? panel.root.detail_size : ""
                clip: true
                font.pixelSize: 11
                color: Theme.text
            }
        }

        Item {
            id: confidence_column
            objectName: "confidence_column"
            readonly property real natural: Math.max(confidence_caption.implicitWidth,
                                                     confidence_value.implicitWidth)
            x: size_column.width + 10
            width: Math.max(natural + figures.spare / 2, 0)
            height: confidence_value.y + confidence_value.implicitHeight

            Caption {
                id: confidence_caption
                width: confidence_column.width
                text: "可修復率"
            }
            Value {
                id: confidence_value
                objectName: "detail_confidence"
                y: confidence_caption.implicitHeight + 1
                width: confidence_column.width
                text: panel.root ? panel.root.detail_confidence : ""
                clip: true
                font.pixelSize: 11
                font.weight: Font.Bold
                color: Theme.good
            }
        }
    }

    Item {
        id: location_group
        objectName: "location_group"
        y: figures.y + figures.height + 7
        width: 232
        height: location_value.y + location_value.implicitHeight

        Caption {
            id: location_caption
            width: 232
            text: "磁碟位置"
        }
        Value {
            id: location_value
            objectName: "detail_location"
            y: location_caption.implicitHeight + 1
            width: 232
            text: panel.root ? panel.root.detail_location : ""
            clip: true
            font.pixelSize: 10
            color: Theme.secondary
        }
    }

    // Only a file whose space another file took has this group; the others show none of it.
    Loader {
        id: reused_group
        objectName: "reused_group"
        active: panel.root ? !!panel.root.detail_reused : false
        visible: active
        y: location_group.y + location_group.height + 7
        width: 232
        sourceComponent: Item {
            width: 232
            height: reused_value.y + reused_value.implicitHeight

            Caption {
                id: reused_caption
                width: 232
                text: "空間狀態"
            }
            Value {
                id: reused_value
                objectName: "detail_reused"
                y: reused_caption.implicitHeight + 1
                width: 232
                text: panel.root ? panel.root.detail_reused : ""
                wrapMode: Text.Wrap
                font.pixelSize: 10
                font.weight: Font.DemiBold
                color: Theme.critical
            }
        }
    }

    // Only a file whose bytes are not all on this disk (a cloud file, a deduplicated one) has this group.
    Loader {
        id: elsewhere_group
        objectName: "elsewhere_group"
        active: panel.root ? !!panel.root.detail_elsewhere : false
        visible: active
        y: (reused_group.active ? reused_group.y + reused_group.height : location_group.y + location_group.height) + 7
        width: 232
        sourceComponent: Item {
            width: 232
            height: elsewhere_value.y + elsewhere_value.implicitHeight

            Caption {
                id: elsewhere_caption
                width: 232
                text: "內容位置"
            }
            Value {
                id: elsewhere_value
                objectName: "detail_elsewhere"
                y: elsewhere_caption.implicitHeight + 1
                width: 232
                text: panel.root ? panel.root.detail_elsewhere : ""
                wrapMode: Text.Wrap
                font.pixelSize: 10
                font.weight: Font.DemiBold
                color: Theme.critical
            }
        }
    }
}
