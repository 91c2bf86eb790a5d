import QtQuick
import Talvex

// A turning spinner and the text over the mask, until the code hides it.
OverlayBox {
    id: overlay

    property url spinnerIcon

    Accessible.role: Accessible.ProgressBar

    Image {
        anchors.fill: parent
        source: overlay.spinnerIcon
        sourceSize.width: width
        sourceSize.height: height

        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
            // Nothing turns while the overlay is hidden.
            running: overlay.visible
        }
    }
}
