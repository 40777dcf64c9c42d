import QtQuick 2.12
import QtQuick.Controls 2.12
import QtQuick.Layouts 1.12

// The shell's console: shows and drives what the shell gives the mail
// interface (the takeover switch, debug logging, the sync issues, the mail
// service restart) and lists every request that reaches it. The mail
// interface itself replaces this file.
Page {
    id: page

    // The window's size where nothing makes it full screen, such as an X
    // server without a window manager.
    implicitWidth: 1280
    implicitHeight: 800

    readonly property string serviceName: "com.jolla.email.ui"
    // The list is for watching what arrives, not an archive.
    readonly property int maxRequests: 100
    readonly property bool wide: width >= 900

    property bool nameHeld: false
    property var syncIssues: []
    property bool restarting: false
    property string restartOutcome: ""

    function field(label, value) {
        var text = value === undefined || value === null ? "" : String(value)
        return { "label": label, "value": text }
    }

    function addRequest(title, fields) {
        requestModel.insert(0, { "title": title, "stamp": Qt.formatTime(new Date(), "hh:mm:ss"),
                                 "fields": fields })
        if (requestModel.count > maxRequests)
            requestModel.remove(maxRequests, requestModel.count - maxRequests)
    }

    function shareFields(files, subject, body) {
        var fields = [field(qsTr("Subject"), subject), field(qsTr("Body"), body)]
        for (var i = 0; i < files.length; ++i) {
            var file = files[i]
            fields.push(field(qsTr("File %1").arg(i + 1), file.name))
            fields.push(field(qsTr("Path"), file.path))
            // Files shared by path carry no type; staged content does.
            if (file.mimeType !== undefined)
                fields.push(field(qsTr("MIME type"), file.mimeType))
        }
        return fields
    }

    function readSyncIssues() {
        syncIssues = DebugLog.syncIssues()
    }

    function restartMailService() {
        restarting = true
        restartOutcome = qsTr("Asking the service manager…")
        // Without a bus the outcome arrives before restart() returns.
        MailService.restart()
    }

    ListModel { id: requestModel }

    Connections {
        target: EmailUi
        function onTakeoverChanged() { page.nameHeld = EmailUi.takeoverActive }
        function onOpenMessageRequested(messageId) {
            page.addRequest(qsTr("Open message"), [page.field(qsTr("Message id"), messageId)])
        }
        function onOpenInboxRequested(accountId) {
            page.addRequest(qsTr("Open inbox"), [page.field(qsTr("Account id"), accountId)])
        }
        function onOpenCombinedInboxRequested() {
            page.addRequest(qsTr("Open combined inbox"), [])
        }
        function onComposeRequested(subject, to, cc, bcc, body) {
            page.addRequest(qsTr("Compose"), [page.field(qsTr("Subject"), subject), page.field(qsTr("To"), to),
                                              page.field(qsTr("Cc"), cc), page.field(qsTr("Bcc"), bcc),
                                              page.field(qsTr("Body"), body)])
        }
        function onShareRequested(files, subject, body) {
            page.addRequest(qsTr("Share"), page.shareFields(files, subject, body))
        }
    }

    Connections {
        target: MailService
        function onFinished(ok) {
            page.restarting = false
            page.restartOutcome = ok ? qsTr("The service manager accepted the restart.")
                                     : qsTr("Restart failed: %1").arg(MailService.lastError())
        }
    }

    // The shell claims the bus name after this page has loaded, and tells
    // nobody: look again once the event loop runs.
    Timer {
        interval: 0
        running: true
        onTriggered: page.nameHeld = EmailUi.takeoverActive
    }

    Component.onCompleted: {
        readSyncIssues()
        EmailUi.setReady()
    }

    header: ToolBar {
        implicitHeight: 52
        background: Rectangle { color: "#1d2330" }
        Label {
            anchors.fill: parent
            leftPadding: 16
            verticalAlignment: Text.AlignVCenter
            color: "#e8ecf4"
            font.pixelSize: 20
            font.bold: true
            text: qsTr("Dovrik shell console")
        }
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: columns.implicitHeight
        clip: true
        ScrollBar.vertical: ScrollBar {}

        GridLayout {
            id: columns
            width: scroller.width
            columns: page.wide ? 2 : 1
            columnSpacing: 12
            rowSpacing: 12

            ColumnLayout {
                Layout.alignment: Qt.AlignTop
                Layout.fillWidth: true
                Layout.preferredWidth: page.wide ? 380 : -1
                Layout.maximumWidth: page.wide ? 420 : Number.POSITIVE_INFINITY
                Layout.margins: 12
                Layout.rightMargin: page.wide ? 0 : 12
                spacing: 12

                GroupBox {
                    Layout.fillWidth: true
                    title: qsTr("E-mail hand-off")

                    ColumnLayout {
                        anchors.fill: parent
                        Switch {
                            Layout.fillWidth: true
                            objectName: "takeoverSwitch"
                            text: qsTr("Take over the e-mail entry points")
                            checked: EmailUi.takeoverEnabled
                            onToggled: EmailUi.takeoverEnabled = checked
                        }
                        Label {
                            Layout.fillWidth: true
                            objectName: "nameState"
                            wrapMode: Text.Wrap
                            color: page.nameHeld ? "#2e7d32" : "#6b7280"
                            text: page.nameHeld ? qsTr("This shell holds %1.").arg(page.serviceName)
                                                : qsTr("This shell does not hold %1.").arg(page.serviceName)
                        }
                    }
                }

                GroupBox {
                    Layout.fillWidth: true
                    title: qsTr("Diagnostics")

                    ColumnLayout {
                        anchors.fill: parent
                        Switch {
                            Layout.fillWidth: true
                            objectName: "debugSwitch"
                            text: qsTr("Debug logging")
                            checked: DebugLog.enabled
                            onToggled: DebugLog.enabled = checked
                        }
                        Label {
                            Layout.fillWidth: true
                            font.bold: true
                            text: qsTr("Sync issues: %1").arg(page.syncIssues.length)
                        }
                        Repeater {
                            objectName: "syncIssueList"
                            model: page.syncIssues
                            delegate: Label {
                                Layout.fillWidth: true
                                wrapMode: Text.WrapAnywhere
                                font.family: "monospace"
                                font.pixelSize: 12
                                text: modelData
                            }
                        }
                        RowLayout {
                            Button {
                                objectName: "refreshSyncIssues"
                                text: qsTr("Refresh")
                                onClicked: page.readSyncIssues()
                            }
                            Button {
                                objectName: "clearSyncIssues"
                                text: qsTr("Clear")
                                enabled: page.syncIssues.length > 0
                                onClicked: {
                                    DebugLog.clearSyncIssues()
                                    page.readSyncIssues()
                                }
                            }
                        }
                    }
                }

                GroupBox {
                    Layout.fillWidth: true
                    title: qsTr("Mail service")

                    ColumnLayout {
                        anchors.fill: parent
                        Button {
                            objectName: "restartButton"
                            text: qsTr("Restart mail service")
                            enabled: !page.restarting
                            onClicked: page.restartMailService()
                        }
                        Label {
                            Layout.fillWidth: true
                            objectName: "restartOutcome"
                            visible: text !== ""
                            wrapMode: Text.Wrap
                            text: page.restartOutcome
                        }
                    }
                }
            }

            GroupBox {
                Layout.alignment: Qt.AlignTop
                Layout.fillWidth: true
                Layout.margins: 12
                Layout.leftMargin: page.wide ? 0 : 12
                Layout.topMargin: page.wide ? 12 : 0
                title: qsTr("Requests received: %1").arg(requestModel.count)

                ColumnLayout {
                    anchors.fill: parent
                    spacing: 8

                    Label {
                        Layout.fillWidth: true
                        visible: requestModel.count === 0
                        wrapMode: Text.Wrap
                        color: "#6b7280"
                        text: qsTr("Nothing yet. Requests from other applications show up here, newest first.")
                    }

                    Repeater {
                        objectName: "requestList"
                        model: requestModel
                        delegate: Rectangle {
                            Layout.fillWidth: true
                            implicitHeight: entry.implicitHeight + 16
                            radius: 4
                            color: "#f3f5f9"
                            border.color: "#d5dae3"

                            ColumnLayout {
                                id: entry
                                anchors.fill: parent
                                anchors.margins: 8
                                spacing: 4

                                RowLayout {
                                    Layout.fillWidth: true
                                    Label {
                                        Layout.fillWidth: true
                                        font.bold: true
                                        text: model.title
                                    }
                                    Label {
                                        color: "#6b7280"
                                        text: model.stamp
                                    }
                                }
                                Repeater {
                                    model: fields
                                    delegate: RowLayout {
                                        Layout.fillWidth: true
                                        Label {
                                            Layout.preferredWidth: 90
                                            Layout.alignment: Qt.AlignTop
                                            color: "#6b7280"
                                            text: model.label
                                        }
                                        Label {
                                            Layout.fillWidth: true
                                            wrapMode: Text.WrapAnywhere
                                            color: model.value === "" ? "#9ca3af" : "#1f2937"
                                            text: model.value === "" ? "—" : model.value
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
