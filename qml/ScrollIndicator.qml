import QtQuick 2.6

// A thin bar along the right edge of a Flickable that shows which part of
// its content is in view; hidden while everything fits.
Rectangle {
    id: indicator

    property Flickable flickable
    // The height of the console's text, in pixels; everything else follows.
    property real unit: 16

    readonly property real ratio: flickable ? flickable.visibleArea.heightRatio : 1
    readonly property real start: flickable ? Math.max(0, Math.min(flickable.visibleArea.yPosition, 1 - ratio)) : 0

    visible: ratio < 1
    anchors.right: flickable ? flickable.right : undefined
    anchors.rightMargin: Math.round(unit * 0.15)
    width: Math.max(3, Math.round(unit * 0.3))
    y: flickable ? flickable.y + start * flickable.height : 0
    height: flickable ? Math.max(width * 4, ratio * flickable.height) : 0
    radius: width / 2
    color: "#8a93a3"
    opacity: 0.7
}
