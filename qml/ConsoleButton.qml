import QtQuick 2.6

// A push button: its text wraps when the button would be wider than the
// item it sits in, and it is never shorter than a finger.
Rectangle {
    id: button

    property alias text: label.text
    // The height of the console's text, in pixels; everything else follows.
    property real unit: 16

    signal clicked()

    width: parent ? Math.min(implicitWidth, parent.width) : implicitWidth
    implicitWidth: Math.ceil(label.implicitWidth) + 2 * label.x
    implicitHeight: Math.max(Math.round(unit * 2.6), label.height + 2 * Math.round(unit * 0.5))
    radius: Math.round(unit * 0.25)
    color: !enabled ? "#eceef2" : pointer.pressed ? "#c9d3e6" : "#e2e7f0"
    border.color: enabled ? "#aab4c6" : "#d5dae3"

    Text {
        id: label
        x: Math.round(button.unit)
        width: button.width - 2 * x
        anchors.verticalCenter: parent.verticalCenter
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        font.pixelSize: button.unit
        color: button.enabled ? "#1f2937" : "#9ca3af"
    }

    MouseArea {
        id: pointer
        anchors.fill: parent
        onClicked: button.clicked()
    }
}
