// The notice of what went wrong on the home screen: FailureNotice's sentence (what happened
// and what to do) beside an alert sign, with a close button. It stays until the next press
// or the close button, and a screen reader hears it as an alert named with the sentence. A
// long sentence wraps; one taller than maximumHeight scrolls inside the notice, so the
// notice never grows over the controls above it.
import QtQuick
import QtQuick.Controls
import Talvex

Rectangle {
    id: banner

    // The most the notice may take up the screen.
    property real maximumHeight: Units.h(400)

    // The close button had the keyboard focus when it closed the notice.
    signal focusLeft

    visible: FailureNotice.showing
    height: Math.min(banner.maximumHeight, sentence.implicitHeight + 2 * Units.h(36))
    radius: Units.w(24)
    color: "#FDEDED"
    border.color: "#E46767"
    border.width: 1
    Accessible.role: Accessible.AlertMessage
    Accessible.name: FailureNotice.text

    // Clicks on the notice stay on it.
    MouseArea {
        anchors.fill: parent
    }

    Image {
        id: sign

        x: Units.w(32)
        y: Units.h(36)
        width: Units.w(58)
        height: width
        source: HomeActions.icon("circle-alert")
        sourceSize.width: width
        sourceSize.height: height
        Accessible.ignored: true
    }

    Flickable {
        id: scroller

        anchors.left: sign.right
        anchors.leftMargin: Units.w(24)
        anchors.right: closeButton.left
        anchors.top: parent.top
        anchors.topMargin: Units.h(30)
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Units.h(30)
        contentHeight: sentence.implicitHeight
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Text {
            id: sentence

            objectName: "failureNoticeText"
            width: scroller.width
            topPadding: Units.h(6)
            bottomPadding: Units.h(6)
            text: FailureNotice.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: "#6B1717"
            font.pixelSize: Units.sp(38)
            font.weight: Font.Medium
            // The notice itself carries the sentence for screen readers.
            Accessible.ignored: true
        }
    }

    AbstractButton {
        id: closeButton

        objectName: "failureNoticeClose"
        anchors.right: parent.right
        anchors.rightMargin: Units.w(12)
        anchors.top: parent.top
        anchors.topMargin: Units.h(14)
        width: Units.w(100)
        height: width
        focusPolicy: Qt.StrongFocus
        text: Strings.closeNotice
        Accessible.role: Accessible.Button
        Accessible.name: closeButton.text
        Accessible.onPressAction: if (closeButton.enabled) closeButton.clicked()
        Keys.onReturnPressed: closeButton.clicked()
        Keys.onEnterPressed: closeButton.clicked()
        onClicked: {
            const hadFocus = closeButton.activeFocus;
            FailureNotice.close();
            if (hadFocus)
                banner.focusLeft();
        }

        background: Rectangle {
            radius: width / 2
            color: closeButton.down ? "#F6D4D4" : (closeButton.hovered ? "#FADFDF" : "transparent")
            border.color: closeButton.visualFocus ? "#B03A3A" : "transparent"
            border.width: 2
        }

        contentItem: Item {
            Image {
                anchors.centerIn: parent
                width: Units.w(48)
                height: width
                source: HomeActions.icon("x")
                sourceSize.width: width
                sourceSize.height: height
            }
        }
    }
}
