#pragma once

#include <QString>
#include <QtGlobal>

// The process-wide Qt message handler: formats every message into one line
// and routes it to debug.log, standard error and the sync-issue recorder.
void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

// The debugLogging key of signed.ini; false when the file or key is missing.
bool loadDebugLoggingSetting();

// Path of signed.ini in the application data folder.
QString settingsPath();

// Building blocks of a message line, exposed for tests and the benchmark.
QChar levelLetter(QtMsgType type);
QString messageLine(QtMsgType type, const QMessageLogContext &context, const QString &message);
// Local date and time of a moment, to the second, in ISO form.
QString localTimestampText(qint64 secondsSinceEpoch);

// Appends one line to debug.log under the debug log lock, rotating first
// when the file is past its size bound. Exposed for the benchmark.
void appendDebugLogLine(const QByteArray &line);

// Path the handler writes to; empty until the first message has been handled
// after the application's names were set.
QString debugLogPath();

constexpr qint64 kDebugLogRotateBytes = 2097152;
