import QtQuick 2.6

Rectangle {
    color: "#1d2330"

    Text {
        anchors.centerIn: parent
        color: "#e8ecf4"
        font.pixelSize: 32
        text: qsTr("Dovrik")
    }
}
