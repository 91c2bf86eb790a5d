pragma ComponentBehavior: Bound

// The location list: a sheet from the bottom edge over the home screen. Each time it opens
// it reloads LocationsModel (the stored list, or fetched when none is stored) and shows a
// spinner while it loads, the error line when it failed, and otherwise one row per
// location followed by a spacer so that the last row scrolls clear of the bottom edge.
// A row's press closes the sheet and hands the location's servers to LocationsModel.choose();
// its arrow closes the sheet and pushes the location's server page on `pages`.
import QtQuick
import QtQuick.Controls
import Talvex

Popup {
    id: sheet

    // The page stack the server page is pushed on (the window's pages).
    required property var pages

    objectName: "locationSheet"

    parent: Overlay.overlay
    x: 0
    y: parent ? parent.height - height : 0
    width: parent ? parent.width : 0
    // The content asks for 1200 units; a bottom sheet takes at most 9/16 of the window.
    height: parent ? Math.min(Units.h(1200), Math.round(parent.height * 9 / 16)) : 0
    modal: true
    focus: true
    padding: Units.w(10)
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    onOpened: {
        LocationsModel.reload();
        rows.forceActiveFocus();
    }

    enter: Transition {
        NumberAnimation {
            property: "y"
            from: sheet.parent ? sheet.parent.height : 0
            duration: 200
            easing.type: Easing.OutCubic
        }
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

    Component {
        id: serverPage

        VirtualLocationPage {
            onClosed: StackView.view.pop()
        }
    }

    BusyIndicator {
        objectName: "locationSheetSpinner"
        anchors.centerIn: parent
        running: LocationsModel.status === LocationsModel.Loading
        visible: running
    }

    Text {
        objectName: "locationSheetError"
        anchors.centerIn: parent
        width: parent.width - Units.w(80)
        visible: LocationsModel.status === LocationsModel.Failed
        text: LocationsModel.errorText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        color: "#5B6B7A"
        font.pixelSize: Units.sp(40)
    }

    ListView {
        id: rows

        objectName: "locationRows"
        anchors.fill: parent
        anchors.topMargin: Units.h(30)
        visible: LocationsModel.status === LocationsModel.Ready
        clip: true
        // The spacer after the last row, so that it scrolls clear of the bottom edge.
        bottomMargin: Units.h(170)
        model: LocationsModel
        keyNavigationEnabled: true
        Accessible.role: Accessible.List
        Accessible.name: Strings.location


        delegate: LocationRow {
            required property int index
            required property string name

            width: ListView.view.width
            title: name
            focus: ListView.isCurrentItem
            onClicked: {
                sheet.close();
                LocationsModel.choose(index);
            }
            onArrowClicked: {
                const key = LocationsModel.serverPageKey(index);
                sheet.close();
                if (key !== "")
                    sheet.pages.push(serverPage, {
                        "locationKey": key
                    });
            }
        }
    }
}
