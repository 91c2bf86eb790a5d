import QtQuick
import Talvex

// The short plain notice: a dark bar across the bottom edge of the window while text is not
// empty. It is independent of the floating notice bar and never takes input.
Rectangle {
    id: bar

    property string text

    visible: text.length > 0
    height: label.implicitHeight + 2 * Units.h(32)
    color: "#323232"

    Accessible.role: Accessible.AlertMessage
    Accessible.name: text

    Text {
        id: label
        anchors.verticalCenter: parent.verticalCenter
        x: Units.w(48)
        width: parent.width - 2 * x
        text: bar.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: Units.sp(38)
        color: "#ffffff"
        Accessible.ignored: true
    }
}
