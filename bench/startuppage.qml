// The page the start-up and idle benchmarks load: a little to draw,
// and one line on standard error when the first frame is out. console.error,
// since the shell passes only critical messages to standard error while
// debug logging is off.
import QtQuick 2.6
import QtQuick.Window 2.2

Rectangle {
    id: page
    width: 540
    height: 960
    color: "white"
    property bool framed: false

    Column {
        anchors.centerIn: parent
        spacing: 8
        Repeater {
            model: 8
            Text { text: "start-up benchmark, line " + (index + 1); font.pixelSize: 24 }
        }
    }

    Connections {
        target: page.Window.window
        function onFrameSwapped() {
            if (!page.framed) {
                page.framed = true
                console.error("bench: first frame")
            }
        }
    }
}
