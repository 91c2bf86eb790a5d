// The sign-in page: a form for an existing account and one for a new account, side by side
// in a pager that can be swiped or switched with the two labels above it. It draws the forms
// and forwards presses to SignInForms, which decides what is sent and what the reply means.
// The page closes with closed(true) once a user signed in or registered, and with
// closed(false) for the back button, Escape or the system's back key.
import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Talvex

FocusScope {
    id: page

    objectName: "signInPage"

    // Which form shows: 0 the existing account, 1 the new account.
    readonly property int formIndex: pager.currentIndex

    signal closed(bool signedIn)

    // Shows the form at INDEX, sliding to it.
    function showForm(index: int) {
        pager.currentIndex = index
    }

    Keys.onEscapePressed: page.closed(false)
    Keys.onBackPressed: page.closed(false)

    Connections {
        target: SignInForms
        function onSignedIn() { page.closed(true) }
    }

    // The page's fall from orange to pink. A tap on any empty part takes the focus from the fields.
    Image {
        anchors.fill: parent
        source: HomeActions.image("login_bg.svg")
        sourceSize.width: width
        sourceSize.height: height
        fillMode: Image.Stretch
    }
    MouseArea {
        anchors.fill: parent
        onClicked: focusSink.forceActiveFocus(Qt.MouseFocusReason)
    }
    // Holds the keyboard focus when it has been taken from the fields.
    Item {
        id: focusSink
        objectName: "signInFocusSink"
    }

    // ---- title bar, over the background ----
    Item {
        id: titleBar

        width: parent.width
        height: 56

        AbstractButton {
            id: backButton

            objectName: "signInBack"
            x: 8
            anchors.verticalCenter: parent.verticalCenter
            width: 44
            height: 44
            focusPolicy: Qt.StrongFocus
            text: Strings.back
            Accessible.role: Accessible.Button
            Accessible.name: backButton.text
            Accessible.onPressAction: if (backButton.enabled) backButton.clicked()
            Keys.onReturnPressed: backButton.clicked()
            Keys.onEnterPressed: backButton.clicked()
            onClicked: page.closed(false)

            background: Rectangle {
                radius: width / 2
                color: backButton.down ? "#33FFFFFF" : "transparent"
                border.width: 2
                border.color: backButton.visualFocus ? "#FFFFFF" : "transparent"
            }
            contentItem: Item {
                Image {
                    anchors.centerIn: parent
                    width: 24
                    height: 24
                    source: HomeActions.image("ic_back.svg")
                    sourceSize.width: width
                    sourceSize.height: height
                }
            }
        }

        Text {
            objectName: "signInTitle"
            anchors.left: backButton.right
            anchors.leftMargin: 12
            anchors.right: parent.right
            anchors.rightMargin: 64
            anchors.verticalCenter: parent.verticalCenter
            text: Strings.login
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: "#FFFFFF"
            font.family: "Work Sans"
            font.weight: Font.Bold
            font.pixelSize: 20
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
    }

    Image {
        id: logo

        objectName: "signInLogo"
        y: titleBar.height + 75
        // The page's own height: the window's content keeps the design size and scales as a
        // whole on a small screen.
        height: page.height > 800 ? 191 : 150
        width: height
        anchors.horizontalCenter: parent.horizontalCenter
        source: HomeActions.image("login_logo.svg")
        sourceSize.width: width
        sourceSize.height: height
    }

    // ---- the tab switch: a dark pill with a white highlight that follows the pager ----
    Rectangle {
        id: tabs

        objectName: "signInTabs"
        anchors.top: logo.bottom
        anchors.topMargin: 20
        anchors.horizontalCenter: parent.horizontalCenter
        width: 300
        height: 50
        radius: 25
        color: "#552B2B2B"

        Rectangle {
            id: highlight

            objectName: "signInHighlight"
            // How far the pager has moved from the first form to the second, 0 to 1.
            readonly property real progress: pager.width > 0
                ? Math.max(0, Math.min(1, (pager.contentX - pager.originX) / pager.width)) : 0
            x: 4 + progress * (tabs.width / 2)
            y: 4
            width: tabs.width / 2 - 8
            height: tabs.height - 8
            radius: height / 2
            color: "#FFFFFF"
        }

        Row {
            anchors.fill: parent

            SignInTab {
                objectName: "existingTab"
                width: tabs.width / 2
                text: Strings.existingAccount
                selected: pager.currentIndex === 0
                onClicked: page.showForm(0)
            }
            SignInTab {
                objectName: "newTab"
                width: tabs.width / 2
                text: Strings.newAccount
                selected: pager.currentIndex === 1
                onClicked: page.showForm(1)
            }
        }
    }

    // ---- the two forms ----
    ListView {
        id: pager

        objectName: "signInPager"
        anchors.top: tabs.bottom
        anchors.topMargin: 22
        anchors.bottom: parent.bottom
        width: parent.width
        orientation: ListView.Horizontal
        snapMode: ListView.SnapOneItem
        highlightRangeMode: ListView.StrictlyEnforceRange
        highlightMoveDuration: 500
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        focus: true
        model: ObjectModel {
            FocusScope {
                id: existingForm

                objectName: "existingForm"
                width: pager.width
                height: pager.height
                // Only the form on show is in the keyboard's way.
                enabled: pager.currentIndex === 0
                focus: true

                MouseArea {
                    anchors.fill: parent
                    onClicked: focusSink.forceActiveFocus(Qt.MouseFocusReason)
                }

                function submit() {
                    SignInForms.signIn(existingEmail.text, existingPassword.text)
                }

                Rectangle {
                    id: existingCard

                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 300
                    height: existingFields.implicitHeight + 36
                    radius: 8
                    color: "#FFFFFF"

                    Column {
                        id: existingFields

                        y: 6
                        width: parent.width

                        SignInField {
                            id: existingEmail
                            objectName: "existingEmail"
                            width: parent.width
                            focus: true
                            iconName: "mail"
                            hint: Strings.emailAddress
                            inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                            onAccepted: existingPassword.forceActiveFocus(Qt.TabFocusReason)
                        }
                        Rectangle {
                            x: 20
                            width: parent.width - 40
                            height: 1
                            color: "#E2E4E6"
                        }
                        SignInField {
                            id: existingPassword
                            objectName: "existingPassword"
                            width: parent.width
                            iconName: "lock"
                            hint: Strings.password
                            secret: true
                            validator: PasswordValidator { id: existingFilter }
                            maximumLength: existingFilter.maximumLength
                            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                            onAccepted: existingForm.submit()
                        }
                    }
                }

                SignInButton {
                    id: loginButton

                    objectName: "loginButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: existingCard.height - 25
                    text: Strings.login
                    onClicked: existingForm.submit()
                }

                // The underlined link under the form: a mail to the support address.
                Item {
                    id: forgotLink

                    objectName: "forgotPassword"
                    anchors.horizontalCenter: parent.horizontalCenter
                    anchors.top: loginButton.bottom
                    anchors.topMargin: 18
                    width: Math.min(forgotText.implicitWidth + 16, parent.width - 40)
                    height: 36
                    activeFocusOnTab: true
                    Accessible.role: Accessible.Link
                    Accessible.name: forgotText.text
                    Accessible.focusable: true
                    Accessible.focused: activeFocus
                    Accessible.onPressAction: if (enabled) SignInForms.forgotPassword()
                    Keys.onReturnPressed: SignInForms.forgotPassword()
                    Keys.onEnterPressed: SignInForms.forgotPassword()
                    Keys.onSpacePressed: SignInForms.forgotPassword()

                    Rectangle {
                        anchors.fill: parent
                        radius: 6
                        color: forgotTap.pressed ? "#26FFFFFF" : "transparent"
                        border.width: 2
                        border.color: forgotLink.activeFocus ? "#FFFFFF" : "transparent"
                    }
                    Text {
                        id: forgotText

                        anchors.fill: parent
                        anchors.leftMargin: 8
                        anchors.rightMargin: 8
                        text: Strings.forgotPassword
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                        color: "#FFFFFF"
                        font.family: "Work Sans"
                        font.weight: Font.Medium
                        font.pixelSize: 16
                        font.underline: true
                        Accessible.ignored: true
                    }
                    MouseArea {
                        id: forgotTap

                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: {
                            forgotLink.forceActiveFocus(Qt.MouseFocusReason)
                            SignInForms.forgotPassword()
                        }
                    }
                }
            }

            FocusScope {
                id: newForm

                objectName: "newForm"
                width: pager.width
                height: pager.height
                enabled: pager.currentIndex === 1

                MouseArea {
                    anchors.fill: parent
                    onClicked: focusSink.forceActiveFocus(Qt.MouseFocusReason)
                }

                function submit() {
                    SignInForms.createAccount(newEmail.text, newPassword.text, newConfirmation.text)
                }

                Rectangle {
                    id: newCard

                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 300
                    height: 300
                    radius: 8
                    color: "#FFFFFF"

                    Column {
                        y: 20
                        width: parent.width

                        SignInField {
                            id: newEmail
                            objectName: "newEmail"
                            width: parent.width
                            focus: true
                            iconName: "mail"
                            hint: Strings.emailAddress
                            inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                            onAccepted: newPassword.forceActiveFocus(Qt.TabFocusReason)
                        }
                        Rectangle {
                            x: 20
                            width: parent.width - 40
                            height: 1
                            color: "#E2E4E6"
                        }
                        SignInField {
                            id: newPassword
                            objectName: "newPassword"
                            width: parent.width
                            iconName: "lock"
                            hint: Strings.password
                            secret: true
                            validator: PasswordValidator { id: newFilter }
                            maximumLength: newFilter.maximumLength
                            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                            onAccepted: newConfirmation.forceActiveFocus(Qt.TabFocusReason)
                        }
                        Rectangle {
                            x: 20
                            width: parent.width - 40
                            height: 1
                            color: "#E2E4E6"
                        }
                        SignInField {
                            id: newConfirmation
                            objectName: "newConfirmation"
                            width: parent.width
                            iconName: "lock"
                            hint: Strings.confirmation
                            secret: true
                            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                            onAccepted: newForm.submit()
                        }
                    }
                }

                SignInButton {
                    objectName: "signUpButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: newCard.height - 25
                    text: Strings.signUp
                    onClicked: newForm.submit()
                }
            }
        }

        // The form shown before the last change; -1 until the pager has its first form.
        property int shownIndex: -1

        // A change of form takes the keyboard from the fields (a focused tab label keeps it).
        onCurrentIndexChanged: {
            const first = pager.shownIndex < 0
            pager.shownIndex = pager.currentIndex
            if (first)
                return
            const current = page.Window.activeFocusItem
            for (let item = current; item; item = item.parent) {
                if (item === pager) {
                    focusSink.forceActiveFocus(Qt.OtherFocusReason)
                    return
                }
            }
        }
    }
}
