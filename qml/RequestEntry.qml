import QtQuick 2.6

// One request as it arrived: its title and time, then its fields, a label
// and a value each. An empty value shows as a dash.
Rectangle {
    id: entry

    property string title
    property string stamp
    // A list of { label, value } pairs.
    property alias fields: rows.model
    // The height of the console's text, in pixels; everything else follows.
    property real unit: 16

    readonly property real padding: Math.round(unit * 0.5)
    // The labels make a column as wide as the widest of them, which keeps
    // the values in line; past two fifths of the width a label wraps.
    property real widestLabel: 0
    readonly property real labelWidth: Math.min(Math.ceil(widestLabel), Math.round(content.width * 0.4))

    implicitHeight: content.height + 2 * padding
    radius: Math.round(unit * 0.25)
    color: "#f3f5f9"
    border.color: "#d5dae3"

    Column {
        id: content
        x: entry.padding
        y: entry.padding
        width: entry.width - 2 * entry.padding
        spacing: Math.round(entry.unit * 0.25)

        Item {
            width: parent.width
            height: Math.max(heading.height, time.height)

            Text {
                id: heading
                width: parent.width - time.width - entry.padding
                wrapMode: Text.Wrap
                font.pixelSize: entry.unit
                font.bold: true
                color: "#1f2937"
                text: entry.title
            }
            Text {
                id: time
                anchors.right: parent.right
                font.pixelSize: entry.unit
                color: "#6b7280"
                text: entry.stamp
            }
        }

        Repeater {
            id: rows
            // An entry's fields never change once it is shown.
            onItemAdded: entry.widestLabel = Math.max(entry.widestLabel, item.labelWanted)
            delegate: Item {
                // The label's width unwrapped.
                readonly property real labelWanted: name.implicitWidth

                width: content.width
                height: Math.max(name.height, value.height)

                Text {
                    id: name
                    width: entry.labelWidth
                    wrapMode: Text.Wrap
                    font.pixelSize: entry.unit
                    color: "#6b7280"
                    text: model.label
                }
                Text {
                    id: value
                    x: entry.labelWidth + Math.round(entry.unit * 0.75)
                    width: parent.width - x
                    wrapMode: Text.WrapAnywhere
                    font.pixelSize: entry.unit
                    color: model.value === "" ? "#9ca3af" : "#1f2937"
                    text: model.value === "" ? "—" : model.value
                }
            }
        }
    }
}
