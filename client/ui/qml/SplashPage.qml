// The start-up page: our splash picture over the whole window with the app's emblem in
// its rings. No text, no control, no progress; the application replaces it with the home
// screen when its wait is over.
import QtQuick
import Talvex

Item {
    id: splash

    objectName: "splashPage"

    Image {
        anchors.fill: parent
        source: HomeActions.image("splash_bg.svg")
        sourceSize.width: width
        sourceSize.height: height
        fillMode: Image.Stretch
    }

    Image {
        // The emblem sits in the middle of the picture's rings.
        x: (parent.width - width) / 2
        y: Units.h(800) - height / 2
        width: Units.w(260)
        height: width
        source: HomeActions.image("app_icon.svg")
        sourceSize.width: width
        sourceSize.height: height
    }
}
