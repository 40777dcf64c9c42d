/*
 * Builds the application object, the QML view and package file URLs with plain Qt. application()
 * must come first: the other two functions rely on the application instance.
 */
#include "sailfishapp.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickView>

namespace SailfishApp {

QGuiApplication *application(int &argc, char **argv)
{
    // Qt keeps the reference to argc, so argc and argv must outlive the returned object.
    return new QGuiApplication(argc, argv);
}

QQuickView *createView()
{
    auto *view = new QQuickView;
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    QObject::connect(view->engine(), &QQmlEngine::quit,
                     QCoreApplication::instance(), &QCoreApplication::quit);
#if QT_VERSION >= QT_VERSION_CHECK(5, 8, 0)
    // Qt.exit(code) arrived with Qt 5.8.
    QObject::connect(view->engine(), &QQmlEngine::exit,
                     QCoreApplication::instance(), &QCoreApplication::exit);
#endif
    return view;
}

QUrl pathTo(const QString &path)
{
    const QString base = QCoreApplication::applicationDirPath()
            + QStringLiteral("/../share/harbour-dovrik/");
    // With the executable in /usr/bin, "qml/a.qml" becomes /usr/share/harbour-dovrik/qml/a.qml.
    return QUrl::fromLocalFile(QDir::cleanPath(base + path));
}

} // namespace SailfishApp
