/*
 * Creates one Qt application object on the first call and replaces Qt's message output with a
 * counter, installed first so that messages from the object's own construction are counted too.
 */
#include "fuzzsupport.h"

#include <QCoreApplication>

#include <atomic>

namespace {

std::atomic<int> s_messages{0};

void countMessage(QtMsgType, const QMessageLogContext &, const QString &)
{
    s_messages.fetch_add(1);
}

} // namespace

namespace fuzz {

void ensureApplication()
{
    // Static, since QCoreApplication refers to argc and argv for its whole life.
    static int argc = 1;
    static char name[] = "harbour-dovrik-fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = [] {
        qInstallMessageHandler(countMessage);
        auto *a = new QCoreApplication(argc, argv);
        QCoreApplication::setOrganizationName(QStringLiteral("dovrik"));
        QCoreApplication::setApplicationName(QStringLiteral("harbour-dovrik"));
        return a;
    }();
    (void)app;
}

int messageCount()
{
    return s_messages.load();
}

} // namespace fuzz
