#pragma once

// Reliability programs report their measurements as lines
// "FIGURE|<what>|<value>" on standard output; scripts/reliability gathers
// them into one table.

#include <QString>

#include <cstdio>

inline void reportFigure(const QString &what, const QString &value)
{
    std::printf("FIGURE|%s|%s\n", qPrintable(what), qPrintable(value));
    std::fflush(stdout);
}
