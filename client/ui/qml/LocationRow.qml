// One row of the location lists: the picture (loaded through the engine's network access,
// with a small spinner while it loads and a fixed symbol when it fails), the title above the
// subtitle and, when the row offers a server-by-server choice, the arrow as its own button.
// A press of the row (click, Enter, Space, accessibility "Press") emits clicked(); the arrow
// emits arrowClicked(). The current choice is marked with a check and a tint, and a screen
// reader hears it as checked.
import QtQuick
import QtQuick.Controls
import Talvex

ItemDelegate {
    id: row

    required property string title
    required property string subtitle
    required property string iconUrl
    required property bool hasArrow
    // The row is the current choice.
    property bool chosen: false

    signal arrowClicked

    objectName: "locationRow"
    text: row.title
    height: Math.round(Units.h(200))
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.ListItem
    Accessible.name: row.title
    Accessible.description: row.subtitle
    // Checked is the current choice, never the click: a press hands the row back and the
    // mark follows the choice that results.
    checkable: true
    checked: row.chosen
    onToggled: row.checked = Qt.binding(() => row.chosen)
    Accessible.checkable: true
    Accessible.checked: row.chosen
    Accessible.onPressAction: if (row.enabled) row.clicked()
    Keys.onReturnPressed: row.clicked()
    Keys.onEnterPressed: row.clicked()
    Keys.onRightPressed: if (row.hasArrow) row.arrowClicked()

    background: Rectangle {
        color: row.down ? "#E3F4F2" : (row.visualFocus || row.hovered ? "#F1F4F6" : (row.chosen ? "#EEF8F6" : "transparent"))
        border.width: row.visualFocus ? 2 : 0
        border.color: "#12A39A"

        Rectangle {
            anchors.bottom: parent.bottom
            x: Units.w(40)
            width: parent.width - Units.w(80)
            height: 1
            color: "#1A0B2545" // a faint line, drawn with the sheet's other translucent parts
        }
    }

    // The content lies on the row itself, not in contentItem, so that its parts can have ids.
    contentItem: Item {}

    Item {
        anchors.fill: parent

        Item {
            id: picture

            objectName: "locationPicture"
            x: Units.w(40)
            anchors.verticalCenter: parent.verticalCenter
            width: Units.w(60)
            height: Units.h(90)

            Image {
                id: image

                objectName: "locationImage"
                anchors.fill: parent
                visible: row.iconUrl !== ""
                source: row.iconUrl
                asynchronous: true
                fillMode: Image.PreserveAspectFit
                sourceSize.width: picture.width * 2
                sourceSize.height: picture.height * 2
                opacity: image.status === Image.Ready ? 1 : 0

                Behavior on opacity {
                    NumberAnimation {
                        duration: 500
                    }
                }
            }

            // A hairline around the picture: white flags stay visible on the white sheet.
            Rectangle {
                anchors.centerIn: parent
                width: image.paintedWidth + 2
                height: image.paintedHeight + 2
                visible: image.visible && image.status === Image.Ready
                opacity: image.opacity
                color: "transparent"
                border.color: "#D5DCE1"
                border.width: 1
            }

            BusyIndicator {
                objectName: "locationPictureSpinner"
                anchors.centerIn: parent
                width: Units.w(50)
                height: width
                padding: 0
                visible: opacity > 0
                running: image.status === Image.Loading
                opacity: image.status === Image.Loading ? 1 : 0
                palette.dark: "#3C4043"

                Behavior on opacity {
                    NumberAnimation {
                        duration: 1000
                    }
                }
            }

            Image {
                objectName: "locationPictureError"
                anchors.centerIn: parent
                width: Units.w(50)
                height: width
                visible: image.status === Image.Error
                source: HomeActions.icon("image-off")
                sourceSize.width: width
                sourceSize.height: height
            }
        }

        Column {
            anchors.left: picture.right
            anchors.leftMargin: Units.w(15)
            anchors.right: check.visible ? check.left : (arrow.visible ? arrow.left : parent.right)
            anchors.rightMargin: Units.w(20)
            anchors.verticalCenter: parent.verticalCenter
            spacing: Units.h(4)

            Text {
                objectName: "locationTitle"
                width: parent.width
                text: row.title
                color: "#202122"
                font.pixelSize: Units.sp(48)
                font.weight: Font.DemiBold
                elide: Text.ElideRight
            }

            Text {
                objectName: "locationSubtitle"
                width: parent.width
                visible: text !== ""
                text: row.subtitle
                color: "#5B6B7A"
                font.pixelSize: Units.sp(34)
                elide: Text.ElideRight
            }
        }

        // The current choice.
        Image {
            id: check

            objectName: "locationCurrentMark"
            anchors.right: arrow.visible ? arrow.left : parent.right
            anchors.rightMargin: Units.w(arrow.visible ? 10 : 40)
            anchors.verticalCenter: parent.verticalCenter
            width: Units.w(56)
            height: width
            visible: row.chosen
            source: HomeActions.icon("check")
            sourceSize.width: width
            sourceSize.height: height
            Accessible.ignored: true
        }

        AbstractButton {
            id: arrow

            objectName: "locationArrow"
            anchors.right: parent.right
            anchors.rightMargin: Units.w(20)
            anchors.verticalCenter: parent.verticalCenter
            width: Units.w(100)
            height: Units.h(140)
            visible: row.hasArrow
            focusPolicy: Qt.StrongFocus
            text: Strings.virtualLocation + ": " + row.title
            Accessible.role: Accessible.Button
            Accessible.name: arrow.text
            Accessible.onPressAction: if (row.enabled) row.arrowClicked()
            Keys.onReturnPressed: row.arrowClicked()
            Keys.onEnterPressed: row.arrowClicked()
            onClicked: row.arrowClicked()

            background: Rectangle {
                radius: Units.w(20)
                color: arrow.down ? "#E6ECEF" : "transparent"
                border.color: arrow.visualFocus ? "#12A39A" : "transparent"
                border.width: 2
            }

            contentItem: Item {
                Image {
                    anchors.centerIn: parent
                    width: Units.w(40)
                    height: Units.h(80)
                    source: HomeActions.image("ic_arrow_right.svg")
                    sourceSize.width: width
                    sourceSize.height: height
                    fillMode: Image.PreserveAspectFit
                }
            }
        }
    }
}
