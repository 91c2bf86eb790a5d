pragma ComponentBehavior: Bound

// The servers of one location, as a page over the home screen: the title bar with the back
// button, then one row per server (LocationsModel.serverRows). A row's press hands the
// picked server to LocationsModel.chooseServer() and closes the page; the back button,
// Escape and the system's back key close it choosing nothing.
import QtQuick
import QtQuick.Controls
import Talvex

FocusScope {
    id: page

    // The location whose servers are listed.
    required property string locationKey

    signal closed

    objectName: "virtualLocationPage"

    Keys.onEscapePressed: page.closed()
    Keys.onBackPressed: page.closed()
    StackView.onActivated: servers.forceActiveFocus()

    Rectangle {
        anchors.fill: parent
        color: "#FFFFFF"
    }

    Rectangle {
        id: titleBar

        width: parent.width
        height: Units.h(150)
        color: "#FFFFFF"

        TitleBarButton {
            id: backButton

            objectName: "backButton"
            anchors.left: parent.left
            anchors.leftMargin: Units.w(24)
            anchors.verticalCenter: parent.verticalCenter
            iconName: "arrow-left"
            text: Strings.back
            onClicked: page.closed()
        }

        Text {
            objectName: "virtualLocationTitle"
            anchors.left: backButton.right
            anchors.leftMargin: Units.w(8)
            anchors.right: parent.right
            anchors.rightMargin: Units.w(40)
            anchors.verticalCenter: parent.verticalCenter
            text: Strings.virtualLocation
            color: "#202122"
            font.pixelSize: Units.sp(56)
            font.weight: Font.Bold
            elide: Text.ElideRight
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
    }

    ListView {
        id: servers

        objectName: "serverRows"
        anchors.fill: parent
        anchors.topMargin: titleBar.height
        clip: true
        // The spacer after the last row, so that it scrolls clear of the bottom edge.
        bottomMargin: Units.h(170)
        model: LocationsModel.serverRows(page.locationKey)
        keyNavigationEnabled: true
        Accessible.role: Accessible.List
        Accessible.name: page.locationKey


        delegate: LocationRow {
            required property int index
            required property var modelData

            width: ListView.view.width
            title: modelData.title
            subtitle: modelData.subtitle
            iconUrl: modelData.iconUrl
            hasArrow: false
            chosen: modelData.current
            focus: ListView.isCurrentItem
            onClicked: {
                LocationsModel.chooseServer(page.locationKey, index);
                page.closed();
            }
        }
    }
}
