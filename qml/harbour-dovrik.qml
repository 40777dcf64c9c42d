import QtQuick 2.6
import QtQuick.Window 2.2

// The shell's console: shows and drives what the shell gives the mail
// interface (the takeover switch, debug logging, the sync issues, the mail
// service restart) and lists every request that reaches it. The mail
// interface itself replaces this file.
//
// It uses nothing beyond the phone's Qt Quick 2.6: the buttons, switches,
// frames and request entries are the files beside this one.
Rectangle {
    id: page

    // Where nothing makes the window full screen (an X server without a
    // window manager) it opens at this size.
    implicitWidth: Screen.width > 0 ? Screen.width : 1280
    implicitHeight: Screen.height > 0 ? Screen.height : 800
    color: "#e9edf3"

    // The height of text, in pixels; every size on the page follows it.
    // About 4 mm reads well on a desktop screen; a phone is held closer,
    // and there a 24th of the screen's short side leaves some 40 characters
    // to a line.
    readonly property real unit: {
        var byDensity = Screen.pixelDensity > 0 ? Screen.pixelDensity * 4 : 16
        var shortSide = Math.min(Screen.width, Screen.height)
        var byWidth = shortSide > 0 ? shortSide / 24 : byDensity
        return Math.max(12, Math.round(Math.min(byDensity, byWidth)))
    }
    readonly property real margin: Math.round(unit * 0.75)
    // Side by side when the requests keep room for a field and its value.
    readonly property bool wide: width >= unit * 56

    readonly property string serviceName: "com.jolla.email.ui"
    // The list is for watching what arrives, not an archive.
    readonly property int maxRequests: 100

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

    // The shell claims the bus name after this page has loaded, and tells
    // nobody: look again once the event loop runs.
    Timer {
        interval: 0
        running: true
        onTriggered: page.nameHeld = EmailUi.takeoverActive
    }

    // Handlers connected here rather than in Connections elements: Qt 5.6
    // knows only the on<Signal> form of those, which later Qts warn about.
    // Bound to the page, they go when it does.
    Component.onCompleted: {
        EmailUi.takeoverChanged.connect(page, function() { page.nameHeld = EmailUi.takeoverActive })
        EmailUi.openMessageRequested.connect(page, function(messageId) {
            page.addRequest(qsTr("Open message"), [page.field(qsTr("Message id"), messageId)])
        })
        EmailUi.openInboxRequested.connect(page, function(accountId) {
            page.addRequest(qsTr("Open inbox"), [page.field(qsTr("Account id"), accountId)])
        })
        EmailUi.openCombinedInboxRequested.connect(page, function() {
            page.addRequest(qsTr("Open combined inbox"), [])
        })
        EmailUi.composeRequested.connect(page, function(subject, to, cc, bcc, body) {
            page.addRequest(qsTr("Compose"), [page.field(qsTr("Subject"), subject), page.field(qsTr("To"), to),
                                              page.field(qsTr("Cc"), cc), page.field(qsTr("Bcc"), bcc),
                                              page.field(qsTr("Body"), body)])
        })
        EmailUi.shareRequested.connect(page, function(files, subject, body) {
            page.addRequest(qsTr("Share"), page.shareFields(files, subject, body))
        })
        MailService.finished.connect(page, function(ok) {
            page.restarting = false
            page.restartOutcome = ok ? qsTr("The service manager accepted the restart.")
                                     : qsTr("Restart failed: %1").arg(MailService.lastError())
        })
        readSyncIssues()
        EmailUi.setReady()
    }

    Rectangle {
        id: header
        width: parent.width
        height: Math.max(Math.round(page.unit * 3.2), heading.height + 2 * page.margin)
        color: "#1d2330"

        Text {
            id: heading
            x: page.margin
            width: parent.width - 2 * x
            anchors.verticalCenter: parent.verticalCenter
            wrapMode: Text.Wrap
            color: "#e8ecf4"
            font.pixelSize: Math.round(page.unit * 1.3)
            font.bold: true
            text: qsTr("Dovrik shell console")
        }
    }

    Flickable {
        id: scroller
        anchors { top: header.bottom; left: parent.left; right: parent.right; bottom: parent.bottom }
        contentWidth: width
        contentHeight: columns.height + 2 * page.margin
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        // Controls and requests side by side on a wide window, one below the
        // other on a narrow one.
        Item {
            id: columns
            x: page.margin
            y: page.margin
            width: scroller.width - 2 * page.margin
            height: page.wide ? Math.max(controls.height, requests.height) : requests.y + requests.height

            Column {
                id: controls
                width: page.wide ? Math.min(Math.round(page.unit * 26), (columns.width - page.margin) / 2)
                                 : columns.width
                spacing: page.margin

                ConsoleSection {
                    id: handoff
                    width: parent.width
                    unit: page.unit
                    title: qsTr("E-mail hand-off")

                    ConsoleSwitch {
                        objectName: "takeoverSwitch"
                        width: handoff.contentWidth
                        unit: page.unit
                        text: qsTr("Take over the e-mail entry points")
                        checked: EmailUi.takeoverEnabled
                        onToggled: EmailUi.takeoverEnabled = !checked
                    }
                    Text {
                        objectName: "nameState"
                        width: handoff.contentWidth
                        wrapMode: Text.Wrap
                        font.pixelSize: page.unit
                        color: page.nameHeld ? "#2e7d32" : "#6b7280"
                        text: page.nameHeld ? qsTr("This shell holds %1.").arg(page.serviceName)
                                            : qsTr("This shell does not hold %1.").arg(page.serviceName)
                    }
                }

                ConsoleSection {
                    id: diagnostics
                    width: parent.width
                    unit: page.unit
                    title: qsTr("Diagnostics")

                    ConsoleSwitch {
                        objectName: "debugSwitch"
                        width: diagnostics.contentWidth
                        unit: page.unit
                        text: qsTr("Debug logging")
                        checked: DebugLog.enabled
                        onToggled: DebugLog.enabled = !checked
                    }
                    Text {
                        width: diagnostics.contentWidth
                        wrapMode: Text.Wrap
                        font.pixelSize: page.unit
                        font.bold: true
                        color: "#1f2937"
                        text: qsTr("Sync issues: %1").arg(page.syncIssues.length)
                    }
                    Repeater {
                        objectName: "syncIssueList"
                        model: page.syncIssues
                        delegate: Text {
                            width: diagnostics.contentWidth
                            wrapMode: Text.WrapAnywhere
                            font.family: "monospace"
                            font.pixelSize: Math.round(page.unit * 0.85)
                            color: "#1f2937"
                            text: modelData
                        }
                    }
                    Flow {
                        width: diagnostics.contentWidth
                        spacing: page.margin

                        ConsoleButton {
                            objectName: "refreshSyncIssues"
                            unit: page.unit
                            text: qsTr("Refresh")
                            onClicked: page.readSyncIssues()
                        }
                        ConsoleButton {
                            objectName: "clearSyncIssues"
                            unit: page.unit
                            text: qsTr("Clear")
                            enabled: page.syncIssues.length > 0
                            onClicked: {
                                DebugLog.clearSyncIssues()
                                page.readSyncIssues()
                            }
                        }
                    }
                }

                ConsoleSection {
                    id: service
                    width: parent.width
                    unit: page.unit
                    title: qsTr("Mail service")

                    ConsoleButton {
                        objectName: "restartButton"
                        unit: page.unit
                        text: qsTr("Restart mail service")
                        enabled: !page.restarting
                        onClicked: page.restartMailService()
                    }
                    Text {
                        objectName: "restartOutcome"
                        width: service.contentWidth
                        visible: text !== ""
                        wrapMode: Text.Wrap
                        font.pixelSize: page.unit
                        color: "#1f2937"
                        text: page.restartOutcome
                    }
                }
            }

            ConsoleSection {
                id: requests
                x: page.wide ? controls.width + page.margin : 0
                y: page.wide ? 0 : controls.height + page.margin
                width: columns.width - x
                unit: page.unit
                title: qsTr("Requests received: %1").arg(requestModel.count)

                Text {
                    width: requests.contentWidth
                    visible: requestModel.count === 0
                    wrapMode: Text.Wrap
                    font.pixelSize: page.unit
                    color: "#6b7280"
                    text: qsTr("Nothing yet. Requests from other applications show up here, newest first.")
                }

                Repeater {
                    objectName: "requestList"
                    model: requestModel
                    delegate: RequestEntry {
                        width: requests.contentWidth
                        unit: page.unit
                        title: model.title
                        stamp: model.stamp
                        fields: model.fields
                    }
                }
            }
        }
    }

    ScrollIndicator {
        flickable: scroller
        unit: page.unit
    }
}
