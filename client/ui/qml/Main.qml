// The one window: the start-up page, replaced by the home screen when the application asks,
// inside the thin border of the window frame. Its size, title and placement are set by the
// application before it is shown.
import QtQuick
import QtQuick.Controls
import Talvex

Window {
    id: window

    visible: false
    width: Units.windowWidth
    height: Units.windowHeight
    color: "#FFFFFF"

    StackView {
        id: pages

        objectName: "pages"
        anchors.fill: parent
        focus: true
        initialItem: SplashPage {}
    }

    Component {
        id: homePage

        HomeScreen {
            focus: true
        }
    }

    Connections {
        target: HomeActions

        function onHomeRequested() {
            pages.replace(homePage);
        }
    }

    // Dialogs, notices and overlays, above the pages and below the border.
    PromptLayer {
        objectName: "promptLayer"
        anchors.fill: parent
        covers: pages
        z: 100
    }

    // The thin border of the window frame.
    Rectangle {
        anchors.fill: parent
        z: 1000
        color: "transparent"
        border.color: "#805306"
        border.width: 1
    }
}
