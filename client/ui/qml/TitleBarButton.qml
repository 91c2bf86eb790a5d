// An icon-only button of the home screen's title bar. Its accessible name is the text the
// icon stands for; Enter, Space, a click and the accessibility "Press" action all press it.
import QtQuick
import QtQuick.Controls
import Talvex

AbstractButton {
    id: button

    // The Lucide icon's name (assets/icons/<name>.svg).
    required property string iconName

    implicitWidth: Units.w(120)
    implicitHeight: Units.w(120)
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: button.text
    Accessible.onPressAction: if (button.enabled) button.clicked()
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()

    background: Rectangle {
        radius: width / 2
        color: button.down ? "#E6ECEF" : (button.hovered ? "#F1F4F6" : "transparent")
        border.color: button.visualFocus ? "#12A39A" : "transparent"
        border.width: 2
    }

    contentItem: Item {
        Image {
            anchors.centerIn: parent
            width: Units.w(62)
            height: width
            source: HomeActions.icon(button.iconName)
            sourceSize.width: width
            sourceSize.height: height
        }
    }
}
