#pragma once

#include <QObject>

class QWindow;

// The object through which QML receives requests from other applications.
class EmailUi : public QObject
{
    Q_OBJECT
public:
    EmailUi(QWindow *window, QObject *parent);
    ~EmailUi() override;

    bool claimService();

private:
    QWindow *window;
};
