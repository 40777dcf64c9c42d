#pragma once

#include <QByteArray>

// Writes all of bytes to fd, continuing after partial writes; false when a
// write fails or writes nothing.
bool writeAll(int fd, const QByteArray &bytes);
