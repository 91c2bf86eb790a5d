// A plain list of the server map's locations, opened from the home screen's location
// button as a sheet from the bottom. A row's press goes to LocationsModel.choose(), which
// hands the location's servers to the application (stored as the choice; connects when no
// core runs), and the sheet closes once the application took them.
import QtQuick
import QtQuick.Controls
import Talvex

Popup {
    id: sheet

    objectName: "locationList"

    parent: Overlay.overlay
    x: 0
    y: parent ? parent.height - height : 0
    width: parent ? parent.width : 0
    height: parent ? Math.round(parent.height * 0.62) : 0
    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    onOpened: {
        LocationsModel.reload();
        rows.forceActiveFocus();
    }

    background: Rectangle {
        color: "#FFFFFF"
        radius: Units.w(40)

        // Square lower corners: the sheet stands on the window's bottom edge.
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: parent.radius
            color: parent.color
        }
    }

    Connections {
        target: LocationsModel

        function onServersChosen() {
            sheet.close();
        }
    }

    Item {
        anchors.fill: parent

        Text {
            id: heading

            x: Units.w(60)
            y: Units.h(40)
            width: parent.width - Units.w(200)
            text: Strings.location
            color: "#202122"
            font.pixelSize: Units.sp(56)
            font.weight: Font.Bold
            elide: Text.ElideRight
            Accessible.role: Accessible.Heading
        }

        TitleBarButton {
            objectName: "locationListClose"
            anchors.right: parent.right
            anchors.rightMargin: Units.w(30)
            anchors.verticalCenter: heading.verticalCenter
            iconName: "x"
            text: Strings.cancel
            onClicked: sheet.close()
        }

        Text {
            objectName: "locationListStatus"
            anchors.centerIn: parent
            width: parent.width - Units.w(120)
            visible: LocationsModel.status === LocationsModel.Failed || LocationsModel.status === LocationsModel.Loading
            text: LocationsModel.status === LocationsModel.Failed ? LocationsModel.errorText : Strings.waitingResponse
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: "#5B6B7A"
            font.pixelSize: Units.sp(40)
        }

        ListView {
            id: rows

            objectName: "locationRows"
            anchors.fill: parent
            anchors.topMargin: Units.h(150)
            clip: true
            model: LocationsModel
            keyNavigationEnabled: true
            Accessible.role: Accessible.List
            Accessible.name: Strings.location

            delegate: ItemDelegate {
                id: row

                required property int index
                required property string name
                required property string subtitle

                objectName: "locationRow"
                width: ListView.view.width
                height: Units.h(170)
                text: row.name
                highlighted: row.ListView.isCurrentItem && row.ListView.view.activeFocus
                Accessible.role: Accessible.ListItem
                Accessible.name: row.name
                Accessible.description: row.subtitle
                Accessible.onPressAction: if (row.enabled) row.clicked()
                Keys.onReturnPressed: row.clicked()
                Keys.onEnterPressed: row.clicked()
                Keys.onSpacePressed: row.clicked()
                onClicked: LocationsModel.choose(row.index)

                contentItem: Row {
                    leftPadding: Units.w(36)
                    spacing: Units.w(30)

                    Image {
                        anchors.verticalCenter: parent.verticalCenter
                        width: Units.w(56)
                        height: width
                        source: HomeActions.icon("globe")
                        sourceSize.width: width
                        sourceSize.height: height
                    }

                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        width: row.width - Units.w(36 + 56 + 30 + 60)
                        spacing: Units.h(4)

                        Text {
                            width: parent.width
                            text: row.name
                            color: "#202122"
                            font.pixelSize: Units.sp(46)
                            font.weight: Font.DemiBold
                            elide: Text.ElideRight
                        }

                        Text {
                            width: parent.width
                            visible: text !== ""
                            text: row.subtitle
                            color: "#5B6B7A"
                            font.pixelSize: Units.sp(34)
                            elide: Text.ElideRight
                        }
                    }
                }

                background: Rectangle {
                    color: row.down ? "#E3F4F2" : (row.highlighted ? "#F1F4F6" : "transparent")

                    Rectangle {
                        anchors.bottom: parent.bottom
                        x: Units.w(60)
                        width: parent.width - Units.w(120)
                        height: 1
                        color: "#E4E8EB"
                    }
                }
            }
        }
    }
}
