// One field of a sign-in form: its icon, the text, and for a password its eye toggle. A
// password shows as dots while hidden. What may be typed is the given validator's to decide.
import QtQuick
import QtQuick.Controls
import Talvex

FocusScope {
    id: field

    required property string iconName
    property alias text: input.text
    property alias hint: input.placeholderText
    property alias inputMethodHints: input.inputMethodHints
    property alias validator: input.validator
    property alias maximumLength: input.maximumLength
    // A password: dots while hidden, and the eye toggle.
    property bool secret: false
    property bool hidden: true
    readonly property alias input: input

    // Enter in the field.
    signal accepted

    implicitWidth: 300
    implicitHeight: 64

    Image {
        id: icon
        x: 22
        anchors.verticalCenter: parent.verticalCenter
        width: 22
        height: 22
        source: HomeActions.icon(field.iconName)
        sourceSize.width: width
        sourceSize.height: height
        opacity: 0.55
    }

    // A plain text input rather than the controls' TextField: in password mode a TextField
    // marks its accessible object as a password in a way that also hides the accessible
    // name, so a screen reader would announce an unnamed password field.
    TextInput {
        id: input
        objectName: field.objectName + "Input"
        // What the field asks for, shown while it is empty.
        property string placeholderText
        focus: true
        anchors.left: icon.right
        anchors.leftMargin: 14
        anchors.right: field.secret ? eye.left : parent.right
        anchors.rightMargin: field.secret ? 2 : 18
        anchors.verticalCenter: parent.verticalCenter
        height: 44
        leftPadding: 2
        rightPadding: 2
        verticalAlignment: TextInput.AlignVCenter
        clip: true
        activeFocusOnTab: true
        selectByMouse: true
        echoMode: field.secret && field.hidden ? TextInput.Password : TextInput.Normal
        passwordCharacter: "•"
        color: "#202122"
        selectionColor: "#F7418C"
        selectedTextColor: "#FFFFFF"
        font.family: "Work Sans"
        font.pixelSize: 16
        Accessible.role: Accessible.EditableText
        Accessible.name: field.hint
        onAccepted: field.accepted()

        Text {
            anchors.fill: parent
            leftPadding: input.leftPadding
            rightPadding: input.rightPadding
            verticalAlignment: Text.AlignVCenter
            visible: input.text.length === 0 && input.preeditText.length === 0
            text: input.placeholderText
            color: "#8A8F94"
            font: input.font
            elide: Text.ElideRight
            // The field's own name says it.
            Accessible.ignored: true
        }

        // The keyboard focus mark: a line under the text while the field has the focus.
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 2
            color: "#F7418C"
            visible: input.activeFocus
        }
    }

    AbstractButton {
        id: eye
        objectName: field.objectName + "Eye"
        visible: field.secret
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        width: 40
        height: 40
        focusPolicy: Qt.StrongFocus
        text: field.hidden ? Strings.showPassword : Strings.hidePassword
        Accessible.role: Accessible.Button
        Accessible.name: eye.text
        Accessible.onPressAction: if (eye.enabled) eye.clicked()
        Keys.onReturnPressed: eye.clicked()
        Keys.onEnterPressed: eye.clicked()
        onClicked: field.hidden = !field.hidden

        background: Rectangle {
            radius: width / 2
            color: eye.down ? "#F3E4EA" : "transparent"
            border.width: 2
            border.color: eye.visualFocus ? "#F7418C" : "transparent"
        }
        contentItem: Item {
            Image {
                anchors.centerIn: parent
                width: 20
                height: 20
                source: HomeActions.icon(field.hidden ? "eye" : "eye-off")
                sourceSize.width: width
                sourceSize.height: height
                opacity: 0.6
            }
        }
    }
}
