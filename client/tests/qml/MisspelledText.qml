// A text id that does not exist: qmllint must reject it (ctest client.qmllint_rejects).
import QtQml
import Talvex

QtObject {
    property string label: Strings.conect
}
