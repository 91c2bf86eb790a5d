// The one window: the start-up page, replaced by the home screen when the application asks,
// inside the thin border of the window frame. Its size, title and placement are set by the
// application before it is shown: the design size, or less on a screen too small for it.
// The content is always laid out at the design size and scaled to the window, so a smaller
// window shows the same screen, only smaller.
import QtQuick
import QtQuick.Controls
import Talvex

Window {
    id: window

    visible: false
    width: Units.windowWidth
    height: Units.windowHeight
    color: "#FFFFFF"

    // A focus scope, so that the keyboard goes on to the page that asks for it.
    FocusScope {
        id: content

        objectName: "windowContent"
        width: Units.windowWidth
        height: Units.windowHeight
        transformOrigin: Item.TopLeft
        scale: Math.min(window.width / Units.windowWidth, window.height / Units.windowHeight)
        focus: true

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

        // The sign-in page, over whatever page shows, until it closes signed in or not; the
        // page below then has the keyboard again.
        Component {
            id: signInPage

            SignInPage {
                id: signIn

                focus: true
                onClosed: signedIn => {
                    if (pages.currentItem === signIn) {
                        pages.pop();
                        pages.currentItem.forceActiveFocus(Qt.OtherFocusReason);
                    }
                    PromptPresenter.signInClosed(signedIn);
                }
            }
        }

        Connections {
            target: PromptPresenter

            function onSignInRequested() {
                if (pages.find(item => item.objectName === "signInPage"))
                    return;
                // The page takes the keyboard even from a page below that was given it.
                const page = pages.push(signInPage);
                page.forceActiveFocus(Qt.OtherFocusReason);
            }
        }

        // Dialogs, notices and overlays, above the pages and everything on them (the location
        // sheet and the side menu are drawn inside the home screen), below the border.
        PromptLayer {
            objectName: "promptLayer"
            anchors.fill: parent
            covers: pages
            z: 100
        }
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
