// One S.M.A.R.T. value of a disk health card ("溫度 36°C", "通電 12,000 小時", …): a single line of small
// grey text at its natural width, never wrapped or shortened; an empty value still holds its place. The card
// gives it its x, width and height.
import QtQuick

Text {
    required property int index
    property string line: ""

    text: line
    textFormat: Text.PlainText
    font.family: Theme.font_family
    font.pixelSize: 10
    color: Theme.secondary
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
