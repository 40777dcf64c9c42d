import QtQuick 2.6

// A framed group with a title; what it holds is stacked below the title and
// is as wide as the frame's inside.
Rectangle {
    id: section

    property alias title: heading.text
    // The height of the console's text, in pixels; everything else follows.
    property real unit: 16
    default property alias content: body.data
    // The width of what the section holds.
    readonly property alias contentWidth: body.width

    implicitHeight: body.y + body.height + body.x
    radius: Math.round(unit * 0.3)
    color: "#ffffff"
    border.color: "#d5dae3"

    Text {
        id: heading
        x: body.x
        y: Math.round(section.unit * 0.6)
        width: body.width
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(section.unit * 1.1)
        font.bold: true
        color: "#1d2330"
    }

    Column {
        id: body
        x: Math.round(section.unit * 0.8)
        y: heading.y + heading.height + Math.round(section.unit * 0.5)
        width: section.width - 2 * x
        spacing: Math.round(section.unit * 0.5)
    }
}
