#include "mailservice.h"

MailService::MailService(QObject *parent) : QObject(parent) {}

MailService::~MailService() = default;
