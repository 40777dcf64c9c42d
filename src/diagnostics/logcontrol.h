#pragma once

#include <QObject>
#include <QStringList>

// QML's switch for debug logging and its view of the sync issues. Holds no
// state: the switch is the process-wide one, the list is sync-issues.log.
class LogControl : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)
public:
    explicit LogControl(QObject *parent = nullptr);
    ~LogControl() override;

    bool enabled() const;
    // Writes signed.ini and emits enabledChanged() only when the value changes.
    void setEnabled(bool on);

    Q_INVOKABLE QStringList syncIssues() const;
    Q_INVOKABLE void clearSyncIssues();

signals:
    void enabledChanged();
};
