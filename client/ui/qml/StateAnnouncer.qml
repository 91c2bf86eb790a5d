// Says a sentence to a screen reader and shows nothing: an accessible notification that
// appears, named with the sentence, each time announce() is called (it is hidden for a
// moment first, so the same sentence twice is said twice). Calls within one turn of the
// event loop say only the last sentence.
import QtQuick

Item {
    id: announcer

    // The sentence said last, or on its way.
    property string sentence: ""
    property bool shown: false

    function announce(text: string) {
        announcer.shown = false
        announcer.sentence = text
        reappear.restart()
    }

    width: 1
    height: 1
    visible: announcer.shown
    Accessible.role: Accessible.Notification
    Accessible.name: announcer.sentence

    Timer {
        id: reappear

        interval: 0
        onTriggered: announcer.shown = true
    }
}
