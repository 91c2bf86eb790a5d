pragma ComponentBehavior: Bound

// The side menu over the home screen: a panel that slides in from the leading edge, opened by
// the menu button (HomeActions.menuRequested) or by a drag from the edge, closed by a tap
// beside it, a drag back, Escape, or when SideMenuActions asks. A white header with the title
// and the signed-in user, then the entries; what they are, what they say and what a tap does
// is SideMenuActions's. The menu is drawn inside the home screen rather than as a popup, so
// the dialogs and the sign-in page it opens stay above it.
//
// The panel takes the keyboard focus when it opens (Up, Down, Tab move between the entries
// and stay inside the menu) and gives it back when it closes.
import QtQuick
import QtQuick.Window
import Talvex

Item {
    id: menu

    objectName: "sideMenu"

    // 0 closed .. 1 open. Follows a drag, and animates to where the menu settles otherwise.
    property real position: 0
    // Where the menu goes: open or closed.
    property bool shown: false
    // A drag moves the panel.
    property bool dragging: false
    // The menu was opened (or dragged out) since it last closed.
    property bool wasOpened: false
    // The item that had the keyboard focus before the menu took it.
    property Item focusBefore: null
    readonly property real panelWidth: Units.w(860)

    function open() {
        if (!menu.wasOpened)
            menu.begin()
        menu.shown = true
        menu.position = 1
        // A dialog showing keeps the keyboard (an accessibility press reaches the menu
        // button behind it).
        if (!PromptPresenter.showing)
            menu.focusFirstEntry()
    }
    function close() {
        menu.shown = false
        menu.position = 0
    }
    // The menu starts to show: what it shows is read afresh, and the focus is remembered.
    function begin() {
        SideMenuActions.refresh()
        menu.wasOpened = true
        const current = menu.Window.activeFocusItem
        menu.focusBefore = current && !menu.holds(current) ? current : null
    }
    function holds(item: Item): bool {
        for (let parentItem = item; parentItem; parentItem = parentItem.parent) {
            if (parentItem === menu)
                return true
        }
        return false
    }
    function focusFirstEntry() {
        menu.focusEntry(0)
    }
    function focusEntry(index: int) {
        const count = entries.count
        if (count === 0) {
            panel.forceActiveFocus(Qt.OtherFocusReason)
            return
        }
        const item = entries.itemAt((index + count) % count)
        if (item)
            item.forceActiveFocus(Qt.TabFocusReason)
    }
    // A drag ended: the menu settles open or closed, whichever is nearer.
    function settle() {
        menu.dragging = false
        if (menu.position > 0.5)
            menu.open()
        else
            menu.close()
    }

    Behavior on position {
        enabled: !menu.dragging
        NumberAnimation {
            duration: 220
            easing.type: Easing.OutCubic
        }
    }

    // Fully closed: the screen applies the route, and the focus goes back.
    onPositionChanged: {
        if (menu.position > 0 || menu.dragging || menu.shown || !menu.wasOpened)
            return
        menu.wasOpened = false
        const target = menu.focusBefore
        menu.focusBefore = null
        if (target)
            target.forceActiveFocus(Qt.OtherFocusReason)
        SideMenuActions.menuClosed()
    }

    Connections {
        target: HomeActions
        function onMenuRequested() { menu.open() }
    }
    Connections {
        target: SideMenuActions
        function onCloseRequested() { menu.close() }
    }
    Connections {
        target: Strings
        function onLanguageChanged() { SideMenuActions.refresh() }
    }

    // A drag from the leading edge pulls the menu out; taps there still reach the screen.
    Item {
        objectName: "sideMenuEdge"
        width: Units.w(48)
        height: parent.height
        enabled: !menu.shown

        DragHandler {
            id: edgeDrag

            target: null
            yAxis.enabled: false
            onActiveChanged: {
                if (edgeDrag.active) {
                    menu.dragging = true
                    if (!menu.wasOpened)
                        menu.begin()
                } else {
                    menu.settle()
                }
            }
            onTranslationChanged: {
                if (edgeDrag.active)
                    menu.position = Math.max(0, Math.min(1, edgeDrag.translation.x / menu.panelWidth))
            }
        }
    }

    // The screen behind, dimmed; a tap on it closes the menu, and it takes every other input.
    Rectangle {
        objectName: "sideMenuMask"
        anchors.fill: parent
        visible: menu.position > 0
        color: "#000000"
        opacity: 0.45 * menu.position

        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            hoverEnabled: true
            onWheel: wheel => wheel.accepted = true
            onClicked: menu.close()
        }
    }

    // A drag on the open menu pushes it back.
    DragHandler {
        id: backDrag

        target: null
        enabled: menu.shown
        yAxis.enabled: false
        onActiveChanged: {
            if (backDrag.active)
                menu.dragging = true
            else
                menu.settle()
        }
        onTranslationChanged: {
            if (backDrag.active)
                menu.position = Math.max(0, Math.min(1, 1 + backDrag.translation.x / menu.panelWidth))
        }
    }

    FocusScope {
        id: panel

        objectName: "sideMenuPanel"
        x: (menu.position - 1) * width
        width: menu.panelWidth
        height: parent.height
        visible: menu.position > 0
        Accessible.role: Accessible.Pane
        Accessible.name: Strings.menu

        Keys.onEscapePressed: menu.close()

        Rectangle {
            anchors.fill: parent
            color: "#FFFFFF"
        }

        // Clicks on the panel stay on it.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
        }

        // The shadow along the panel's trailing edge.
        Rectangle {
            x: parent.width
            width: Units.w(18)
            height: parent.height
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: "#33000000" }
                GradientStop { position: 1; color: "#00000000" }
            }
        }

        Column {
            id: header

            objectName: "sideMenuHeader"
            x: Units.w(64)
            width: parent.width - 2 * x
            topPadding: Units.h(120)
            bottomPadding: Units.h(70)
            spacing: 30

            Text {
                objectName: "sideMenuTitle"
                width: parent.width
                text: Strings.mainTitle
                color: "#3C4043"
                font.pixelSize: 24
                font.weight: Font.Bold
                elide: Text.ElideRight
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }

            Text {
                objectName: "sideMenuUser"
                width: parent.width
                visible: text.length > 0
                text: SideMenuActions.header
                textFormat: Text.PlainText
                // A long address breaks anywhere rather than running out of the panel.
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                maximumLineCount: 3
                elide: Text.ElideRight
                color: "#5B6B7A"
                font.pixelSize: Units.sp(40)
                font.weight: Font.Medium
                // Who is signed in, also for a screen reader.
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        Rectangle {
            id: divider

            anchors.top: header.bottom
            width: parent.width
            height: 1
            color: "#E4E8EB"
        }

        Column {
            objectName: "sideMenuEntries"
            anchors.top: divider.bottom
            anchors.topMargin: Units.h(20)
            width: parent.width

            Repeater {
                id: entries

                model: SideMenuActions.entries

                MenuEntry {
                    required property var modelData
                    required property int index

                    objectName: "sideMenuEntry_" + modelData.id
                    width: parent ? parent.width : 0
                    text: modelData.text
                    iconName: modelData.icon
                    // A switch (keep-connection) shows the stored value, never its own idea.
                    checkable: modelData.checkable
                    checked: modelData.checkable && SideMenuActions.keepConnection
                    onToggled: checked = Qt.binding(() => modelData.checkable && SideMenuActions.keepConnection)
                    onClicked: SideMenuActions.activate(modelData.id)
                    Keys.onUpPressed: menu.focusEntry(index - 1)
                    Keys.onDownPressed: menu.focusEntry(index + 1)
                    Keys.onBacktabPressed: menu.focusEntry(index - 1)
                    Keys.onTabPressed: menu.focusEntry(index + 1)
                }
            }
        }
    }
}
