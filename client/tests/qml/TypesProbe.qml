// Reads every kind of member the Talvex module offers the views, so that qmllint checks the
// module's type description against real use (ctest client.qmllint).
import QtQml
import QtQuick
import Talvex

QtObject {
    property string title: Strings.mainTitle
    property string connectLabel: Strings.connect
    property string handshake: Strings.httpsHandshakeTs(42)
    property string review: Strings.reviewMsg(10)
    property string language: Strings.language
    property bool signedIn: AccountState.signedIn
    property string header: AccountState.menuHeader
    property bool keepConnectionOffered: AccountState.premium
    property bool dialogShowing: PromptPresenter.showing
    property string dialogTitle: PromptPresenter.current.title
    property int dialogButtonCount: PromptPresenter.current.buttons.length
    property string notice: PromptPresenter.notice
    property int locationCount: LocationsModel.count
    property bool listFailed: LocationsModel.status === LocationsModel.Failed
    property string listError: LocationsModel.errorText
    property string status: ConnectionController.statusText
    property color dot: ConnectionController.dotColor
    property bool connecting: ConnectionController.state === ConnectionController.Connecting
    property string location: ConnectionController.locationLabel

    function press(button: int) {
        PromptPresenter.answer(button, PromptPresenter.current.serial)
    }
    function tapOutside() {
        PromptPresenter.dismiss()
    }
    function pick(row: int) {
        LocationsModel.choose(row)
    }
    function connectButton() {
        ConnectionController.press()
    }
    function open() {
        LocationsModel.reload()
    }
    function premiumEntry() {
        PremiumActions.openPremium()
    }

    property Connections menuClosing: Connections {
        target: PremiumActions
        function onMenuCloseRequested() {
            PromptPresenter.dismiss()
        }
    }
}
