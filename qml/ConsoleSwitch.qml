import QtQuick 2.6

// An on/off switch with its label. It shows `checked` and never changes it
// itself: a tap emits toggled() and the owner changes what `checked` is
// bound to, so the switch always shows the real state.
Item {
    id: toggle

    property alias text: label.text
    property bool checked: false
    // The height of the console's text, in pixels; everything else follows.
    property real unit: 16

    signal toggled()

    implicitWidth: label.x + Math.ceil(label.implicitWidth)
    implicitHeight: Math.max(Math.round(unit * 2.6), label.height)

    Rectangle {
        id: track
        width: Math.round(toggle.unit * 2.8)
        height: Math.round(toggle.unit * 1.5)
        anchors.verticalCenter: parent.verticalCenter
        radius: height / 2
        color: toggle.checked ? "#2e6bd6" : "#c4cad4"

        Rectangle {
            width: parent.height - 2 * y
            height: width
            y: Math.round(toggle.unit * 0.2)
            x: toggle.checked ? parent.width - width - y : y
            radius: width / 2
            color: "#ffffff"
        }
    }

    Text {
        id: label
        x: track.width + Math.round(toggle.unit * 0.75)
        width: toggle.width - x
        anchors.verticalCenter: parent.verticalCenter
        wrapMode: Text.Wrap
        font.pixelSize: toggle.unit
        color: "#1f2937"
    }

    MouseArea {
        anchors.fill: parent
        onClicked: toggle.toggled()
    }
}
