// The live speed of the connection: upload and download figures and a small graph of the
// last minute, from TrafficMonitor. Shown while the monitor streams; it repaints only when a
// sample arrives, so nothing is drawn or animated while the connection is idle.
import QtQuick
import Talvex

Item {
    id: row

    readonly property color upColor: "#5B8DEF"
    readonly property color downColor: "#1FB889"

    implicitWidth: Units.w(900)
    implicitHeight: Units.h(230)
    visible: TrafficMonitor.active

    Row {
        id: figures
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        spacing: Units.w(80)

        Text {
            id: upFigure
            objectName: "uploadFigure"
            text: "\u2191 " + TrafficMonitor.upText
            color: row.upColor
            font.pixelSize: Units.sp(40)
            font.weight: Font.Medium
            Accessible.role: Accessible.StaticText
            Accessible.name: Strings.uploadSpeed + " " + TrafficMonitor.upText
        }
        Text {
            id: downFigure
            objectName: "downloadFigure"
            text: "\u2193 " + TrafficMonitor.downText
            color: row.downColor
            font.pixelSize: Units.sp(40)
            font.weight: Font.Medium
            Accessible.role: Accessible.StaticText
            Accessible.name: Strings.downloadSpeed + " " + TrafficMonitor.downText
        }
    }

    Canvas {
        id: graph
        objectName: "speedGraph"
        anchors.top: figures.bottom
        anchors.topMargin: Units.h(16)
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        Accessible.role: Accessible.Graphic
        Accessible.name: Strings.speedLastMinute

        // One line per direction; the newest sample at the right edge, one minute across,
        // both on the scale of the larger peak.
        function drawLine(context: var, history: list<real>, color: color) {
            const count = history.length;
            if (count === 0)
                return;
            const slots = TrafficMonitor.historyLength - 1;
            const peak = TrafficMonitor.historyPeak > 0 ? TrafficMonitor.historyPeak : 1;
            const top = 2;
            const bottom = height - 2;
            context.beginPath();
            context.strokeStyle = color;
            context.lineWidth = 2;
            context.lineJoin = "round";
            for (let i = 0; i < count; ++i) {
                const x = width * (slots - (count - 1 - i)) / slots;
                const y = bottom - (bottom - top) * history[i] / peak;
                if (i === 0)
                    context.moveTo(x, y);
                else
                    context.lineTo(x, y);
            }
            context.stroke();
        }

        onPaint: {
            const context = getContext("2d");
            context.reset();
            context.strokeStyle = "#40808080";
            context.lineWidth = 1;
            context.beginPath();
            context.moveTo(0, height - 1);
            context.lineTo(width, height - 1);
            context.stroke();
            drawLine(context, TrafficMonitor.upHistory, row.upColor);
            drawLine(context, TrafficMonitor.downHistory, row.downColor);
        }

        Connections {
            target: TrafficMonitor
            function onSampled() {
                graph.requestPaint();
            }
        }
    }
}
