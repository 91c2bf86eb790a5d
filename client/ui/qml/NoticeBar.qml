import QtQuick
import Talvex

// The floating notice bar on green at the bottom of the window. It shows while text is not
// empty; how long it stays, and that a new notice replaces the one showing, is the
// presenter's. It never takes input.
Rectangle {
    id: bar

    property string text
    // Changes with every notice, also one that reads like the last.
    property int serial: 0

    visible: text.length > 0
    height: label.implicitHeight + 2 * Units.h(34)
    radius: Units.w(14)
    color: "#4caf50"

    Accessible.role: Accessible.AlertMessage
    Accessible.name: text

    // A new notice slides in, so a replaced one visibly gives way.
    onSerialChanged: if (visible) arrival.restart()
    transform: Translate { id: shift }
    NumberAnimation {
        id: arrival
        target: shift
        property: "y"
        from: Units.h(40)
        to: 0
        duration: 150
        easing.type: Easing.OutCubic
    }

    Text {
        id: label
        anchors.verticalCenter: parent.verticalCenter
        x: Units.w(44)
        width: parent.width - 2 * x
        text: bar.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: Units.sp(40)
        font.weight: Font.DemiBold
        // Near-black: white on this green is too faint to read at this size.
        color: "#0e2a10"
        Accessible.ignored: true
    }
}
