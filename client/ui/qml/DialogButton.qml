import QtQuick
import Talvex

// One button of a dialog. It is pressed by a click or tap, by Enter or Space while it has
// the keyboard focus, and by the accessibility Press action; each way emits activated().
Rectangle {
    id: button

    required property string text
    // The affirmative button is filled; the others are outlined.
    property bool primary: false
    // Whether the text had to be cut to fit.
    readonly property bool truncated: label.truncated

    signal activated

    implicitHeight: Math.max(Units.h(112), label.implicitHeight + Units.h(40))
    radius: height / 2
    color: primary ? (tap.pressed ? "#5e3c04" : "#805306") : (tap.pressed ? "#efe6db" : "#ffffff")
    border.width: primary ? 0 : 1
    border.color: "#b8a48c"
    activeFocusOnTab: true

    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.focusable: true
    Accessible.focused: activeFocus
    Accessible.onPressAction: if (enabled) activated()

    Keys.onReturnPressed: activated()
    Keys.onEnterPressed: activated()
    Keys.onSpacePressed: activated()

    Text {
        id: label
        anchors.fill: parent
        anchors.leftMargin: Units.w(24)
        anchors.rightMargin: Units.w(24)
        text: button.text
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
        font.pixelSize: Units.sp(40)
        font.weight: Font.DemiBold
        color: button.primary ? "#ffffff" : "#5e3c04"
        Accessible.ignored: true
    }

    // The keyboard focus ring.
    Rectangle {
        anchors.fill: parent
        anchors.margins: -4
        radius: height / 2
        color: "transparent"
        border.width: 2
        border.color: "#1f5fbf"
        visible: button.activeFocus
    }

    MouseArea {
        id: tap
        anchors.fill: parent
        onClicked: button.activated()
    }
}
