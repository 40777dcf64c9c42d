#pragma once

#include <QObject>

// QML's switch for debug logging and its view of the sync issues.
class LogControl : public QObject
{
    Q_OBJECT
public:
    explicit LogControl(QObject *parent = nullptr);
    ~LogControl() override;
};
