pragma ComponentBehavior: Bound

// The location list: a sheet from the bottom edge over the home screen. Each time it opens
// it reloads LocationsModel (the stored list, or fetched when none is stored) and shows a
// spinner while it loads, the error line when it failed, and otherwise one row per
// location followed by a spacer so that the last row scrolls clear of the bottom edge. The
// current choice is marked. A row's press closes the sheet and hands the location's servers
// to LocationsModel.choose(); its arrow closes the sheet and pushes the location's server
// page on `pages`. A press beside the sheet and Escape close it.
//
// The sheet is drawn inside the home screen, not as a popup in the window's overlay, so
// every dialog, notice and overlay that the prompt layer raises while it is open draws
// above it and takes the clicks. While it is open it holds the keyboard and a mask over
// the screen takes every other input; when it closes, the focus goes back.
import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Talvex

Item {
    id: sheet

    // The page stack the server page is pushed on (the window's pages).
    required property var pages
    // Where the sheet goes: open or closed.
    property bool shown: false
    // 0 closed .. 1 open; animates to where the sheet goes.
    property real position: sheet.shown ? 1 : 0
    // Fully open.
    readonly property bool opened: sheet.shown && sheet.position === 1
    // The item that had the keyboard focus before the sheet took it.
    property Item focusBefore: null

    objectName: "locationSheet"
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    visible: sheet.shown || sheet.position > 0

    function open() {
        if (sheet.shown)
            return
        const current = sheet.Window.activeFocusItem
        sheet.focusBefore = current && !sheet.holds(current) ? current : null
        sheet.shown = true
        LocationsModel.reload()
        panel.forceActiveFocus(Qt.OtherFocusReason)
    }
    function close() {
        if (!sheet.shown)
            return
        sheet.shown = false
        const target = sheet.focusBefore
        sheet.focusBefore = null
        if (target)
            target.forceActiveFocus(Qt.OtherFocusReason)
    }
    function holds(item: Item): bool {
        for (let parentItem = item; parentItem; parentItem = parentItem.parent) {
            if (parentItem === sheet)
                return true
        }
        return false
    }

    Behavior on position {
        NumberAnimation {
            duration: 200
            easing.type: Easing.OutCubic
        }
    }

    // The screen behind, dimmed; a press on it closes the sheet, and it takes every input.
    Rectangle {
        objectName: "locationSheetMask"
        anchors.fill: parent
        color: "#28282A"
        opacity: 0.5 * sheet.position

        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            hoverEnabled: true
            onWheel: wheel => wheel.accepted = true
            onPressed: sheet.close()
        }
    }

    FocusScope {
        id: panel

        objectName: "locationSheetPanel"
        x: 0
        // The content asks for 1200 units; a bottom sheet takes at most 9/16 of the window.
        height: Math.min(Units.h(1200), Math.round(sheet.height * 9 / 16))
        width: sheet.width
        y: sheet.height - panel.height * sheet.position
        Accessible.role: Accessible.Pane
        Accessible.name: Strings.location

        Keys.onEscapePressed: sheet.close()

        Rectangle {
            anchors.fill: parent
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

        // Presses on the sheet stay on it.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            onWheel: wheel => wheel.accepted = true
        }

        Item {
            id: content

            anchors.fill: parent
            anchors.margins: Units.w(10)

            BusyIndicator {
                objectName: "locationSheetSpinner"
                anchors.centerIn: parent
                running: sheet.shown && LocationsModel.status === LocationsModel.Loading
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
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            ListView {
                id: rows

                objectName: "locationRows"
                anchors.fill: parent
                anchors.topMargin: Units.h(30)
                visible: LocationsModel.status === LocationsModel.Ready
                focus: true
                clip: true
                // The spacer after the last row, so that it scrolls clear of the bottom edge.
                bottomMargin: Units.h(170)
                model: LocationsModel
                keyNavigationEnabled: true
                Accessible.role: Accessible.List
                Accessible.name: Strings.location
                // A list that arrives after the sheet opened (a fetch) takes the keyboard.
                onVisibleChanged: if (rows.visible && sheet.shown) rows.forceActiveFocus(Qt.OtherFocusReason)

                delegate: LocationRow {
                    required property int index
                    required property string name
                    required property bool current

                    width: ListView.view.width
                    title: name
                    chosen: current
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
    }

    Component {
        id: serverPage

        VirtualLocationPage {
            onClosed: StackView.view.pop()
        }
    }
}
