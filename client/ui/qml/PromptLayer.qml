import QtQuick
import QtQuick.Window
import Talvex

// Everything the presenter puts over the screens: the current dialog on its mask, the
// progress and success overlays, and the two notice bars. The window places it on top of
// its pages, filling the window. It draws the presenter's state and hands the user's answers
// back; which prompt shows, how long notices stay and what an answer does are decided in C++.
Item {
    id: layer

    readonly property bool dialogShowing: PromptPresenter.showing
    readonly property bool blocking: PromptPresenter.showing || PromptPresenter.progressShowing
                                     || PromptPresenter.successShowing
    // The screen underneath. While a dialog or an overlay shows it is disabled, so neither
    // the keyboard (Tab) nor a screen reader reaches what the dialog covers.
    property Item covers: null
    // The item that had the keyboard focus before the layer took it.
    property Item focusBefore: null

    // While a dialog or an overlay shows it holds the keyboard focus; afterwards the focus
    // goes back to where it was.
    function takeFocus() {
        const current = layer.Window.activeFocusItem
        if (!layer.focusBefore && current && !layer.holds(current))
            layer.focusBefore = current
        if (PromptPresenter.progressShowing)
            progress.forceActiveFocus(Qt.OtherFocusReason)
        else if (PromptPresenter.successShowing)
            success.forceActiveFocus(Qt.OtherFocusReason)
        else if (PromptPresenter.showing)
            dialog.focusFirstButton()
    }
    function giveFocusBack() {
        const target = layer.focusBefore
        layer.focusBefore = null
        if (target)
            target.forceActiveFocus(Qt.OtherFocusReason)
    }
    function holds(item: Item): bool {
        for (let parentItem = item; parentItem; parentItem = parentItem.parent) {
            if (parentItem === layer)
                return true
        }
        return false
    }
    function followPresenter() {
        if (layer.blocking) {
            layer.takeFocus()
            if (layer.covers)
                layer.covers.enabled = false
        } else {
            if (layer.covers)
                layer.covers.enabled = true
            layer.giveFocusBack()
        }
    }

    // Once the layer's own bindings have followed the change: an item still hidden cannot
    // take the focus.
    Timer {
        id: follow
        interval: 0
        onTriggered: layer.followPresenter()
    }
    Connections {
        target: PromptPresenter
        function onCurrentChanged() { follow.restart() }
        function onProgressChanged() { follow.restart() }
        function onSuccessChanged() { follow.restart() }
    }
    Component.onCompleted: if (layer.blocking) layer.followPresenter()

    Item {
        id: dialogLayer
        objectName: "dialogLayer"
        anchors.fill: parent
        visible: PromptPresenter.showing

        Rectangle {
            anchors.fill: parent
            color: "#000000"
            opacity: 0.5
        }

        // A tap outside the dialog: the presenter closes it only when it may be dismissed.
        MouseArea {
            objectName: "dialogMask"
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            hoverEnabled: true
            onWheel: wheel => wheel.accepted = true
            onClicked: PromptPresenter.dismiss(PromptPresenter.current.serial)
        }

        TipsDialog {
            id: dialog
            objectName: "tipsDialog"
            title: PromptPresenter.current.title
            message: PromptPresenter.current.message
            buttons: PromptPresenter.current.buttons
            choices: PromptPresenter.current.choices
            iconName: PromptPresenter.current.icon
            scrollable: PromptPresenter.current.scrollable
            dismissible: PromptPresenter.current.dismissible
            marginX: PromptPresenter.current.marginX
            marginY: PromptPresenter.current.marginY
            onAnswered: index => PromptPresenter.answer(index, PromptPresenter.current.serial)
            onPicked: index => PromptPresenter.pick(index, PromptPresenter.current.serial)
            onDismissed: PromptPresenter.dismiss(PromptPresenter.current.serial)

            // Clicks on the dialog itself do not reach the mask.
            MouseArea {
                anchors.fill: parent
                z: -1
                acceptedButtons: Qt.AllButtons
            }
        }
    }

    ProgressOverlay {
        id: progress
        objectName: "progressOverlay"
        anchors.fill: parent
        visible: PromptPresenter.progressShowing
        text: PromptPresenter.progressText
        spinnerIcon: PromptPresenter.iconUrl("loader-circle")
    }

    SuccessOverlay {
        id: success
        objectName: "successOverlay"
        anchors.fill: parent
        visible: PromptPresenter.successShowing
        text: PromptPresenter.successText
        checkIcon: PromptPresenter.iconUrl("circle-check")
    }

    NoticeBar {
        objectName: "noticeBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: shortNotice.visible ? shortNotice.top : parent.bottom
        anchors.margins: Units.w(32)
        text: PromptPresenter.notice
        serial: PromptPresenter.noticeSerial
    }

    ShortNotice {
        id: shortNotice
        objectName: "shortNotice"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        text: PromptPresenter.shortNotice
    }
}
