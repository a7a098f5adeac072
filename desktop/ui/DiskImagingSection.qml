// The side panel's disk imaging section: in the native desktop imaging is only explained here (what an
// image of a failing disk is for) with a hint that a disk's card in the disk health section carries the
// button. Fixed texts; no control, no callback.
import QtQuick

Item {
    id: section

    readonly property real minimum_height: implicitHeight
    implicitHeight: description.implicitHeight + 10 + hint.implicitHeight

    Text {
        id: description
        objectName: "imaging_description"
        width: section.width
        height: implicitHeight
        text: "把瀕臨故障的硬碟完整複製成 .IMG 檔，之後所有掃描都對映像進行，原碟只被讀一次。讀不到的磁區會填 0x00 並記錄 LBA 到 .badsectors.log。"
        wrapMode: Text.Wrap
        font.family: Theme.font_family
        font.pixelSize: 11
        color: Theme.secondary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Text {
        id: hint
        objectName: "imaging_hint"
        y: description.height + 10
        width: section.width
        height: implicitHeight
        text: "請在上方「磁碟健康度」裡選擇要映像的磁碟。"
        font.family: Theme.font_family
        font.pixelSize: 11
        color: Theme.muted
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
