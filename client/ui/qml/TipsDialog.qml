pragma ComponentBehavior: Bound

import QtQuick
import Talvex

// The form every prompt shares: an optional icon, the title, an optional message, then
// either the buttons, the affirmative one first (drawn rightmost), or a list of choices, one
// full-width row each, in order. It keeps marginX pixels from the window's left and right
// edges and at least marginY above and below; a message longer than the room left scrolls
// inside the dialog, so the buttons always stay on screen. It only reports what the user
// did: answered(index) for a button, picked(index) for a choice, dismissed() for Escape when
// the dialog may be dismissed (a tap outside is the caller's mask).
FocusScope {
    id: dialog

    property string title
    property string message
    // The button texts.
    property var buttons: []
    // The choice texts (in place of buttons).
    property var choices: []
    // The name of an icon of the assets' icons folder; empty for none.
    property string iconName
    // A long text (privacy notice, news): read from the top, left-aligned, smaller.
    property bool scrollable: false
    property bool dismissible: true
    property int marginX: 40
    property int marginY: 24

    signal answered(int index)
    signal picked(int index)
    signal dismissed

    readonly property real padding: Units.w(56)
    readonly property real spacing: Units.h(28)
    readonly property real maxHeight: (parent ? parent.height : Units.windowHeight) - 2 * marginY
    readonly property bool hasButtons: buttons.length > 0
    readonly property bool hasChoices: choices.length > 0
    // Everything but the message's body.
    readonly property real frameHeight: 2 * padding + header.height
                                        + (message.length > 0 ? spacing : 0)
                                        + (hasChoices ? spacing + choiceColumn.height : 0)
                                        + (hasButtons ? spacing + buttonRow.height : 0)

    // Gives the keyboard focus to the affirmative button, or to the first choice.
    function focusFirstButton() {
        const first = dialog.hasButtons ? buttonRepeater.itemAt(0) : choiceRepeater.itemAt(0)
        if (first)
            first.forceActiveFocus(Qt.OtherFocusReason)
        else
            forceActiveFocus(Qt.OtherFocusReason)
    }
    function focusChoice(index: int) {
        const count = choiceRepeater.count
        if (count === 0)
            return
        const item = choiceRepeater.itemAt((index + count) % count)
        if (item)
            item.forceActiveFocus(Qt.TabFocusReason)
    }
    function focusButton(index: int) {
        const count = buttonRepeater.count
        if (count === 0)
            return
        const item = buttonRepeater.itemAt((index + count) % count)
        if (item)
            item.forceActiveFocus(Qt.TabFocusReason)
    }
    function scrollBy(pixels: real) {
        const limit = Math.max(0, body.contentHeight - body.height)
        body.contentY = Math.max(0, Math.min(limit, body.contentY + pixels))
    }

    width: (parent ? parent.width : Units.windowWidth) - 2 * marginX
    height: Math.min(maxHeight, frameHeight + (message.length > 0 ? messageText.implicitHeight : 0))
    anchors.centerIn: parent

    Accessible.role: Accessible.Dialog
    Accessible.name: title

    Keys.onEscapePressed: {
        if (dialog.dismissible)
            dialog.dismissed()
    }
    Keys.onUpPressed: scrollBy(-Units.h(60))
    Keys.onDownPressed: scrollBy(Units.h(60))
    Keys.onPressed: event => {
        if (event.key === Qt.Key_PageUp || event.key === Qt.Key_PageDown) {
            scrollBy((event.key === Qt.Key_PageUp ? -1 : 1) * body.height * 0.9)
            event.accepted = true
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: Units.w(36)
        color: "#ffffff"
    }

    Column {
        id: header
        x: dialog.padding
        y: dialog.padding
        width: dialog.width - 2 * dialog.padding
        spacing: dialog.spacing

        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: dialog.iconName.length > 0
            width: Units.w(130)
            height: width
            radius: width / 2
            color: "#f6ecdf"
            Accessible.ignored: true

            Image {
                anchors.centerIn: parent
                source: PromptPresenter.iconUrl(dialog.iconName)
                sourceSize.width: Units.w(66)
                sourceSize.height: Units.w(66)
                Accessible.ignored: true
            }
        }

        Text {
            id: titleText
            width: parent.width
            text: dialog.title
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: Units.sp(50)
            font.weight: Font.Bold
            color: "#2b1d0e"
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
    }

    Flickable {
        id: body
        objectName: "dialogBody"
        x: dialog.padding
        y: header.y + header.height + dialog.spacing
        width: header.width
        height: dialog.message.length > 0 ? dialog.height - dialog.frameHeight : 0
        visible: dialog.message.length > 0
        clip: true
        contentWidth: width
        contentHeight: dialog.message.length > 0 ? messageText.implicitHeight : 0
        // Rounding aside, a message that fits does not scroll.
        interactive: contentHeight > height + 1
        boundsBehavior: Flickable.StopAtBounds

        Text {
            id: messageText
            width: body.width
            text: dialog.message
            // The service's news and every other message are shown as the plain text they are.
            textFormat: Text.PlainText
            horizontalAlignment: dialog.scrollable ? Text.AlignLeft : Text.AlignHCenter
            wrapMode: Text.Wrap
            lineHeight: dialog.scrollable ? 1.15 : 1.25
            font.pixelSize: dialog.scrollable ? Units.sp(36) : Units.sp(40)
            color: "#43362a"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    // Where the body is, when it scrolls.
    Rectangle {
        visible: body.visible && body.interactive
        x: body.x + body.width + (dialog.padding - width) / 2
        y: body.y + body.visibleArea.yPosition * body.height
        width: Units.w(10)
        height: Math.max(Units.h(40), body.visibleArea.heightRatio * body.height)
        radius: width / 2
        color: "#b8a48c"
    }

    Column {
        id: choiceColumn
        x: dialog.padding
        y: body.y + body.height + (dialog.message.length > 0 ? dialog.spacing : 0)
        width: header.width
        spacing: Units.h(24)
        visible: dialog.hasChoices

        Repeater {
            id: choiceRepeater
            model: dialog.choices

            DialogButton {
                required property string modelData
                required property int index
                objectName: "dialogChoice" + index
                width: choiceColumn.width
                text: modelData
                onActivated: dialog.picked(index)
                Keys.onTabPressed: dialog.focusChoice(index + 1)
                Keys.onBacktabPressed: dialog.focusChoice(index - 1)
                Keys.onDownPressed: dialog.focusChoice(index + 1)
                Keys.onUpPressed: dialog.focusChoice(index - 1)
            }
        }
    }

    Row {
        id: buttonRow
        x: dialog.padding
        y: dialog.height - dialog.padding - height
        width: header.width
        visible: dialog.hasButtons
        spacing: Units.w(32)
        // The affirmative button, listed first, sits on the right.
        layoutDirection: Qt.RightToLeft

        Repeater {
            id: buttonRepeater
            model: dialog.buttons

            DialogButton {
                required property string modelData
                required property int index
                objectName: "dialogButton" + index
                text: modelData
                primary: index === 0
                width: (buttonRow.width - buttonRow.spacing * (buttonRepeater.count - 1)) / buttonRepeater.count
                onActivated: dialog.answered(index)
                Keys.onTabPressed: dialog.focusButton(index - 1)
                Keys.onBacktabPressed: dialog.focusButton(index + 1)
                Keys.onLeftPressed: dialog.focusButton(index + 1)
                Keys.onRightPressed: dialog.focusButton(index - 1)
            }
        }
    }
}
