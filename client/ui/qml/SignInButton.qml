// The filled button of a sign-in form ("LOGIN", "SIGN UP"): white text on the pink-to-orange
// band. A click, Enter, Space and the accessibility "Press" action all press it.
import QtQuick
import QtQuick.Controls

AbstractButton {
    id: button

    implicitWidth: 200
    implicitHeight: 50
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: button.text
    Accessible.onPressAction: if (button.enabled) button.clicked()
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()

    background: Rectangle {
        radius: height / 2
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: "#F7418C" }
            GradientStop { position: 1; color: "#FBAB66" }
        }
        opacity: button.down ? 0.85 : 1

        // The keyboard focus ring, dark so it shows on the card and on the page alike.
        Rectangle {
            anchors.fill: parent
            anchors.margins: -4
            radius: height / 2
            color: "transparent"
            border.width: 2
            border.color: "#2B2B2B"
            visible: button.visualFocus
        }
    }

    contentItem: Text {
        text: button.text
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        color: "#FFFFFF"
        font.family: "Work Sans"
        font.weight: Font.Bold
        font.pixelSize: 18
        Accessible.ignored: true
    }
}
