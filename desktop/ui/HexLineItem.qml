// One line of the hex view: the string as it is, in the fixed-width font, 17 px high and as wide as the list;
// the first line (the column header, or the error after a failed read) in green, the others in light grey.
// Never wrapped or shortened: a longer line widens the list's content instead.
import QtQuick

Text {
    required property int index
    required property string display

    height: 17
    text: display
    textFormat: Text.PlainText
    font.family: Theme.mono_family
    font.pixelSize: 11
    color: index === 0 ? Theme.code_header : Theme.code_text
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
