// The least application a booster can start, the start-up benchmark's
// floor: the platform library's application object and view, the entry
// file, the window shown, the event loop. Nothing of the shell's own.
// Linked with the shell's Qt libraries, Qt D-Bus included, so that loading
// them costs both sides the same.

#include "sailfishapp.h"

#include <QGuiApplication>
#include <QQuickView>
#include <QScopedPointer>

Q_DECL_EXPORT int main(int argc, char *argv[])
{
    QScopedPointer<QGuiApplication> app(SailfishApp::application(argc, argv));
    QScopedPointer<QQuickView> view(SailfishApp::createView());
    view->setSource(SailfishApp::pathTo(QStringLiteral("qml/harbour-dovrik.qml")));
    view->showFullScreen();
    return app->exec();
}
