import QtQuick
import Talvex

// A check symbol and the text over the mask; the presenter hides it after its duration.
OverlayBox {
    id: overlay

    property url checkIcon

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: "#e3f3e4"

        Image {
            anchors.centerIn: parent
            width: parent.width * 0.62
            height: width
            source: overlay.checkIcon
            sourceSize.width: width
            sourceSize.height: height
        }
    }
}
