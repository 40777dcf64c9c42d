#pragma once

#include <QObject>

// Restarts the platform mail server unit through the user's service manager.
class MailService : public QObject
{
    Q_OBJECT
public:
    explicit MailService(QObject *parent = nullptr);
    ~MailService() override;
};
