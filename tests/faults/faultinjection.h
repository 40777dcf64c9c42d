#pragma once
// Preloads the fault injector (faultinject.c) into a shell run by the test
// rig; DOVRIK_FAULTS says which calls fail or wait, and how.

#include "shellrun.h"

#include <QFile>
#include <QString>

inline QString faultInjector()
{
    const QByteArray value = qgetenv("DOVRIK_FAULT_INJECTOR");
    return QFile::decodeName(value.isEmpty() ? QByteArray(DOVRIK_FAULT_INJECTOR) : value);
}

// The shell with the injector preloaded and the faults set.
inline void injectFaults(ShellRun &shell, const QString &faults)
{
    shell.environment().insert(QStringLiteral("LD_PRELOAD"), faultInjector());
    shell.environment().insert(QStringLiteral("DOVRIK_FAULTS"), faults);
    // Under AddressSanitizer, whose runtime would insist on coming first.
    shell.addSanitizerOptions(QStringLiteral("verify_asan_link_order=0"));
}

