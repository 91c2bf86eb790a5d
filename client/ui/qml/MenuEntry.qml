// One entry of the side menu: an icon and a text, and for a switch (checkable) a switch at
// the trailing edge showing `checked`. Its accessible name is the text, and a switch is a
// check box to a screen reader; a click, Enter, Space and the accessibility "Press" action
// all press it.
import QtQuick
import QtQuick.Controls
import Talvex

AbstractButton {
    id: entry

    // The Lucide icon's name (assets/icons/<name>.svg).
    required property string iconName

    implicitHeight: Math.max(Units.h(150), label.implicitHeight + Units.h(40))
    focusPolicy: Qt.StrongFocus
    Accessible.role: entry.checkable ? Accessible.CheckBox : Accessible.Button
    Accessible.name: entry.text
    Accessible.onPressAction: if (entry.enabled) entry.clicked()
    Keys.onReturnPressed: entry.clicked()
    Keys.onEnterPressed: entry.clicked()

    background: Rectangle {
        color: entry.down ? "#E3F4F2" : (entry.hovered || entry.visualFocus ? "#F1F4F6" : "transparent")

        // The keyboard focus mark.
        Rectangle {
            anchors.fill: parent
            anchors.margins: 2
            color: "transparent"
            border.width: 2
            border.color: "#12A39A"
            radius: 4
            visible: entry.visualFocus
        }
    }

    // Drawn as the button's own children (not a deferred content item), so they can be named.
    Image {
        id: icon

        anchors.left: parent.left
        anchors.leftMargin: Units.w(64)
        anchors.verticalCenter: parent.verticalCenter
        width: Units.w(60)
        height: width
        source: HomeActions.icon(entry.iconName)
        sourceSize.width: width
        sourceSize.height: height
        Accessible.ignored: true
    }

    Text {
        id: label

        anchors.left: icon.right
        anchors.leftMargin: Units.w(44)
        anchors.right: toggle.visible ? toggle.left : parent.right
        anchors.rightMargin: Units.w(40)
        anchors.verticalCenter: parent.verticalCenter
        text: entry.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
        color: "#202122"
        font.pixelSize: Units.sp(44)
        font.weight: Font.Medium
        Accessible.ignored: true
    }

    // The switch of a checkable entry.
    Rectangle {
        id: toggle

        objectName: "menuEntrySwitch"
        anchors.right: parent.right
        anchors.rightMargin: Units.w(56)
        anchors.verticalCenter: parent.verticalCenter
        visible: entry.checkable
        width: Units.w(120)
        height: Units.w(66)
        radius: height / 2
        color: entry.checked ? "#12A39A" : "#C9D1D6"
        Accessible.ignored: true

        Rectangle {
            x: entry.checked ? parent.width - width - Units.w(7) : Units.w(7)
            anchors.verticalCenter: parent.verticalCenter
            width: parent.height - Units.w(14)
            height: width
            radius: width / 2
            color: "#FFFFFF"

            Behavior on x {
                NumberAnimation {
                    duration: 120
                }
            }
        }
    }
}
