#include "heartbeat.h"

#include "guardstate.h"
#include "signalstack.h"
#include "watchdog.h"

#include <QCoreApplication>
#include <QTimer>
#include <QVariant>

namespace guard {

void snapshotAgentPids()
{
    QCoreApplication *app = QCoreApplication::instance();
    const QVariantList pids = app ? app->property("dovrikAgentPids").toList() : QVariantList();
    for (int i = 0; i < kAgentSlots; ++i)
        agentPids[i].store(i < pids.size() ? pids.at(i).toInt() : 0);
}

void heartbeatSlot()
{
    heartbeatTime.store(monotonicMs());
    snapshotAgentPids();
    // Threads that libraries started since the last beat and that never
    // touched Qt get their signal stack here: the only code of ours that
    // runs regularly without a wakeup of its own.
    signalRunningThreads();
}

void startHeartbeat(QCoreApplication *app)
{
    auto *timer = new QTimer(app);
    timer->setTimerType(Qt::VeryCoarseTimer);
    timer->setInterval(kHeartbeatIntervalMs);
    QObject::connect(timer, &QTimer::timeout, app, heartbeatSlot);
    heartbeatTime.store(monotonicMs());
    timer->start();
}

} // namespace guard
