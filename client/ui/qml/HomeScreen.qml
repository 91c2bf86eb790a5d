// The main screen: title bar, status, location label, connection-test row, the connect
// button and the location button, and below them the notice of what went wrong when a
// connection failed or dropped. Everything it shows comes from ConnectionController,
// FailureNotice and Strings; every press goes to C++ (ConnectionController.press,
// HomeActions, LocationsModel). A screen reader hears each change of the connection state.
import QtQuick
import QtQuick.Controls
import Talvex

FocusScope {
    id: home

    objectName: "homeScreen"

    // What a screen reader is told when the connection state changes: the failure's
    // sentence when a connection failed or dropped, otherwise the state.
    readonly property string stateSentence: {
        switch (ConnectionController.state) {
        case ConnectionController.SpeedTesting:
        case ConnectionController.Connecting:
            return Strings.connecting;
        case ConnectionController.Disconnecting:
            return Strings.disconnecting;
        case ConnectionController.Connected:
            return Strings.connected + ": " + ConnectionController.locationLabel;
        default:
            return FailureNotice.showing ? FailureNotice.text : Strings.notConnected;
        }
    }

    Component.onCompleted: HomeActions.screenShown()

    Connections {
        target: ConnectionController

        function onStateChanged() {
            announcer.announce(home.stateSentence);
        }
    }

    Connections {
        target: FailureNotice

        function onShowingChanged() {
            if (FailureNotice.showing)
                announcer.announce(FailureNotice.text);
        }
    }

    // Everything of the screen below the side menu and the location sheet. While the sheet
    // is open it is out of reach (the sheet holds the keyboard and its mask the mouse).
    Item {
        id: body

        objectName: "homeBody"
        anchors.fill: parent
        enabled: !locationSheet.shown

        // The same picture behind the body in every state.
        Image {
            anchors.fill: parent
            source: HomeActions.image("bg_disconnected.svg")
            sourceSize.width: width
            sourceSize.height: height
            fillMode: Image.Stretch
        }

        // ---- title bar ----
        Rectangle {
            id: titleBar

            width: parent.width
            height: Units.h(150)
            color: "#FFFFFF"

            Row {
                id: leading

                anchors.left: parent.left
                anchors.leftMargin: Units.w(24)
                anchors.verticalCenter: parent.verticalCenter
                spacing: Units.w(8)

                TitleBarButton {
                    objectName: "menuButton"
                    iconName: "menu"
                    text: Strings.menu
                    onClicked: HomeActions.openMenu()
                }

                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    width: titleBar.width - leading.x - trailing.width - Units.w(160)
                    text: Strings.mainTitle
                    color: "#202122"
                    font.pixelSize: Units.sp(56)
                    font.weight: Font.Bold
                    elide: Text.ElideRight
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
            }

            Row {
                id: trailing

                anchors.right: parent.right
                anchors.rightMargin: Units.w(24)
                anchors.verticalCenter: parent.verticalCenter
                spacing: Units.w(4)

                TitleBarButton {
                    objectName: "shareButton"
                    iconName: "share-2"
                    text: Strings.share
                    onClicked: HomeActions.share()
                }

                TitleBarButton {
                    objectName: "otherPlatformsButton"
                    iconName: "monitor-smartphone"
                    text: Strings.otherPlatforms
                    onClicked: HomeActions.otherPlatforms()
                }

                TitleBarButton {
                    objectName: "resetButton"
                    iconName: "rotate-ccw"
                    text: Strings.reset
                    onClicked: HomeActions.reset()
                }
            }

            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: "#E4E8EB"
            }
        }

        // ---- status block ----
        Column {
            id: status

            anchors.top: titleBar.bottom
            anchors.topMargin: Units.h(70)
            anchors.left: parent.left
            anchors.leftMargin: Units.w(70)
            anchors.right: parent.right
            anchors.rightMargin: Units.w(70)
            spacing: Units.h(20)

            Row {
                spacing: Units.w(20)

                Rectangle {
                    id: statusDot

                    objectName: "statusDot"
                    anchors.verticalCenter: parent.verticalCenter
                    width: Units.w(30)
                    height: width
                    radius: width / 2
                    color: ConnectionController.dotFillColor
                    border.color: ConnectionController.dotColor
                    border.width: 1.5
                }

                Text {
                    objectName: "statusText"
                    text: ConnectionController.statusText
                    color: "#202122"
                    font.pixelSize: Units.sp(44)
                    font.weight: Font.Medium
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }

            Text {
                objectName: "locationLabel"
                width: parent.width
                text: ConnectionController.locationLabel
                color: "#202122"
                font.pixelSize: Units.sp(84)
                font.weight: Font.Bold
                elide: Text.ElideRight
                maximumLineCount: 1
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Row {
                id: testRow

                objectName: "testRow"
                visible: ConnectionController.testDetailText !== ""
                spacing: Units.w(24)

                BusyIndicator {
                    objectName: "testSpinner"
                    anchors.verticalCenter: parent.verticalCenter
                    width: Units.w(70)
                    height: width
                    running: testRow.visible
                    // Decoration: the line beside it says what is being tested.
                    Accessible.ignored: true
                }

                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: Units.h(4)

                    Text {
                        text: Strings.testingConnection
                        color: "#5B6B7A"
                        font.pixelSize: Units.sp(36)
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }

                    Text {
                        objectName: "testDetail"
                        width: status.width - Units.w(94)
                        text: ConnectionController.testDetailText
                        color: "#202122"
                        font.pixelSize: Units.sp(40)
                        font.weight: Font.Medium
                        elide: Text.ElideRight
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }
        }

        // ---- the connect button ----
        Button {
            id: connectButton

            objectName: "connectButton"
            readonly property bool connected: ConnectionController.isConnected
            readonly property bool busy: ConnectionController.isBusy

            x: (parent.width - width) / 2
            y: Units.h(960) - height / 2
            width: Units.w(470)
            height: width
            focus: true
            text: connected ? Strings.connected : Strings.connect
            Accessible.role: Accessible.Button
            // While an operation runs the button shows a spinner, and its name says what runs.
            Accessible.name: !busy ? text
                                   : (ConnectionController.state === ConnectionController.Disconnecting
                                      ? Strings.disconnecting : Strings.connecting)
            Accessible.onPressAction: if (connectButton.enabled) connectButton.clicked()
            Keys.onReturnPressed: connectButton.clicked()
            Keys.onEnterPressed: connectButton.clicked()
            onClicked: {
                // A press answers the notice of the last failure.
                FailureNotice.close();
                ConnectionController.press();
            }

            background: Item {
                // A soft halo around the button.
                Rectangle {
                    anchors.centerIn: parent
                    width: parent.width + Units.w(70)
                    height: width
                    radius: width / 2
                    color: connectButton.connected ? "#2244D7B6" : "#1812A39A"
                }

                Rectangle {
                    anchors.fill: parent
                    radius: width / 2
                    border.width: connectButton.visualFocus ? 4 : 2
                    border.color: connectButton.visualFocus ? "#0B2545" : "#12A39A"
                    gradient: Gradient {
                        GradientStop {
                            position: 0
                            color: connectButton.connected ? "#2FD3C3" : (connectButton.down ? "#E3F4F2" : "#FFFFFF")
                        }

                        GradientStop {
                            position: 1
                            color: connectButton.connected ? "#0E7C86" : (connectButton.down ? "#CDEDEA" : "#EAF7F5")
                        }
                    }
                }
            }

            contentItem: Item {
                Text {
                    anchors.centerIn: parent
                    width: parent.width - Units.w(60)
                    visible: !connectButton.busy
                    text: connectButton.text
                    horizontalAlignment: Text.AlignHCenter
                    color: connectButton.connected ? "#FFFFFF" : "#0E7C86"
                    font.pixelSize: Units.sp(64)
                    font.weight: Font.Bold
                    fontSizeMode: Text.HorizontalFit
                    minimumPixelSize: Units.sp(36)
                }

                BusyIndicator {
                    objectName: "connectSpinner"
                    anchors.centerIn: parent
                    width: Units.w(160)
                    height: width
                    visible: connectButton.busy
                    running: connectButton.busy
                    // The button's own name says that it is busy.
                    Accessible.ignored: true
                }
            }
        }

        // ---- the location button ----
        Button {
            id: locationButton

            objectName: "locationButton"
            x: (parent.width - width) / 2
            y: Units.h(1310)
            width: Units.w(620)
            height: Units.h(150)
            text: Strings.location
            Accessible.role: Accessible.Button
            Accessible.name: text
            Accessible.onPressAction: if (locationButton.enabled) locationButton.clicked()
            Keys.onReturnPressed: locationButton.clicked()
            Keys.onEnterPressed: locationButton.clicked()
            onClicked: locationSheet.open()

            background: Rectangle {
                radius: height / 2
                color: locationButton.down ? "#E3F4F2" : "#FFFFFF"
                border.width: locationButton.visualFocus ? 3 : 1
                border.color: locationButton.visualFocus ? "#0B2545" : "#C9D6DC"
            }

            contentItem: Item {
                Row {
                    anchors.centerIn: parent
                    spacing: Units.w(20)

                    Image {
                        anchors.verticalCenter: parent.verticalCenter
                        width: Units.w(54)
                        height: width
                        source: HomeActions.icon("map-pin")
                        sourceSize.width: width
                        sourceSize.height: height
                    }

                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.min(implicitWidth, locationButton.width - Units.w(140))
                        text: locationButton.text
                        color: "#202122"
                        font.pixelSize: Units.sp(46)
                        font.weight: Font.DemiBold
                        elide: Text.ElideRight
                    }
                }
            }
        }

        // ---- live speeds while connected, below the location button ----
        TrafficRow {
            objectName: "trafficRow"
            x: (parent.width - width) / 2
            y: Units.h(1520)
            width: Units.w(900)
        }

        // What went wrong: the sentence of the last failure, under the location button, until
        // the next press or its close button.
        FailureBanner {
            objectName: "failureNotice"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.leftMargin: Units.w(48)
            anchors.rightMargin: Units.w(48)
            anchors.bottomMargin: Units.h(48)
            maximumHeight: parent.height - anchors.bottomMargin - locationButton.y - locationButton.height - Units.h(36)
            onFocusLeft: connectButton.forceActiveFocus(Qt.TabFocusReason)
        }

        // Each change of the connection state, and each failure, said to a screen reader.
        StateAnnouncer {
            id: announcer

            objectName: "connectionAnnouncer"
            x: status.x
            y: status.y
        }
    }

    // ---- the side menu, above everything of the screen ----
    SideMenu {
        anchors.fill: parent
    }

    // ---- the location list, from the bottom edge ----
    LocationSheet {
        id: locationSheet

        pages: home.StackView.view
    }
}
