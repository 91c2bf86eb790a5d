// The start-up page: our splash picture over the whole window with the app's emblem in
// its rings. No text, no control, no progress; the application replaces it with the home
// screen when its wait is over.
import QtQuick
import Talvex

Item {
    id: splash

    objectName: "splashPage"

    // Sized by the fixed window, not by the page stack, so the very first frame (drawn
    // before the stack has laid out its first page) already shows the whole picture.
    Image {
        width: Units.windowWidth
        height: Units.windowHeight
        source: HomeActions.image("splash_bg.svg")
        sourceSize.width: width
        sourceSize.height: height
        fillMode: Image.Stretch
    }

    Image {
        // The emblem sits in the middle of the picture's rings.
        x: (Units.windowWidth - width) / 2
        y: Units.h(800) - height / 2
        width: Units.w(260)
        height: width
        source: HomeActions.image("app_icon.svg")
        sourceSize.width: width
        sourceSize.height: height
    }
}
