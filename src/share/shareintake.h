#pragma once

#include <QString>
#include <QVariantList>
#include <QVariantMap>

// One share, ready for the request gate: the arguments of shareRequested.
struct ShareRequest
{
    QVariantList files; // file entries: {"path", "name"[, "mimeType"]}
    QString subject;
    QString body;
};

// The largest content resource that is staged.
constexpr int kMaxShareDataBytes = 67108864;

// Where shared content is staged: the cache location followed by "/share".
QString shareStagingFolder();

// Turns one share configuration, as it arrives from the bus or from QML,
// into a request: accepts files outside the client's own folders, stages
// byte content in a new request folder below shareStagingFolder(), one file
// for each resource, and gathers texts into the body. Logs the number of
// file entries.
ShareRequest takeShare(const QVariantMap &config);
