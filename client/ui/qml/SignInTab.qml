// One label of the sign-in page's tab switch. The selected one is drawn black over the
// sliding white highlight, the other white; pressing one shows its form.
import QtQuick
import QtQuick.Controls

TabButton {
    id: tab

    property bool selected: false

    implicitHeight: 50
    focusPolicy: Qt.StrongFocus
    // Which form shows is the pager's; the label only asks for it.
    checkable: false
    checked: tab.selected
    Accessible.role: Accessible.PageTab
    Accessible.name: tab.text
    Accessible.selectable: true
    Accessible.selected: tab.selected
    Accessible.onPressAction: if (tab.enabled) tab.clicked()
    Keys.onReturnPressed: tab.clicked()
    Keys.onEnterPressed: tab.clicked()

    background: Rectangle {
        anchors.fill: parent
        anchors.margins: 2
        radius: height / 2
        color: "transparent"
        border.width: 2
        border.color: tab.selected ? "#2B2B2B" : "#FFFFFF"
        visible: tab.visualFocus
    }

    contentItem: Text {
        text: tab.text
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        color: tab.selected ? "#000000" : "#FFFFFF"
        font.family: "Work Sans"
        font.weight: Font.DemiBold
        font.pixelSize: 16
        Accessible.ignored: true
        Behavior on color { ColorAnimation { duration: 150 } }
    }
}
