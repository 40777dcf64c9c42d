#pragma once

// Stand-in for EmailUi, so that the real share adaptor can be put on the
// bus on its own: takes every share in as the real one does and keeps
// what came in and what came out.

#include "shareintake.h"

#include <QList>
#include <QObject>
#include <QVariantMap>

class EmailUi : public QObject
{
    Q_OBJECT

public:
    QList<QVariantMap> configs;
    QList<ShareRequest> requests;

public slots:
    void share(const QVariantMap &config)
    {
        configs.append(config);
        requests.append(takeShare(config));
    }
};
