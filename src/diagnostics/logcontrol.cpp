#include "logcontrol.h"

LogControl::LogControl(QObject *parent) : QObject(parent) {}

LogControl::~LogControl() = default;
