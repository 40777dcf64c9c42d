// Test-only hooks that fixture QML uses to act like the user-interface side
// of the shell, or to fail on purpose.

#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QtQml>

#include <sys/prctl.h>

class TestHooks : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    Q_INVOKABLE int dumpable() const { return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0); }
};

class DovrikTestPlugin : public QQmlExtensionPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QQmlExtensionInterface_iid)
public:
    void registerTypes(const char *uri) override
    {
        qmlRegisterSingletonType<TestHooks>(uri, 1, 0, "TestHooks",
                                            [](QQmlEngine *, QJSEngine *) -> QObject * { return new TestHooks; });
    }
};

#include "testhooks.moc"
