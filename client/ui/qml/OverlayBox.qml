import QtQuick
import Talvex

// The modal overlay both the progress and the success overlay use: a black mask over the
// whole window that takes every click, wheel turn and key while it shows, and a centred box
// holding the symbol and the text.
FocusScope {
    id: overlay

    property string text
    // The symbol above the text.
    default property alias symbol: symbolSlot.data

    Accessible.role: Accessible.AlertMessage
    Accessible.name: text

    Keys.onPressed: event => event.accepted = true
    Keys.onReleased: event => event.accepted = true
    Keys.onShortcutOverride: event => event.accepted = true

    Rectangle {
        anchors.fill: parent
        color: "#000000"
        opacity: 0.55
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        preventStealing: true
        onWheel: wheel => wheel.accepted = true
    }

    Rectangle {
        anchors.centerIn: parent
        width: Math.min(parent.width - Units.w(240), Math.max(Units.w(480), caption.implicitWidth + 2 * Units.w(64)))
        height: column.implicitHeight + 2 * Units.h(60)
        radius: Units.w(36)
        color: "#ffffff"

        Column {
            id: column
            anchors.centerIn: parent
            width: parent.width - 2 * Units.w(48)
            spacing: Units.h(32)

            Item {
                id: symbolSlot
                anchors.horizontalCenter: parent.horizontalCenter
                width: Units.w(150)
                height: width
            }

            Text {
                id: caption
                width: parent.width
                visible: overlay.text.length > 0
                text: overlay.text
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: Units.sp(42)
                font.weight: Font.DemiBold
                color: "#2b1d0e"
                Accessible.ignored: true
            }
        }
    }
}
