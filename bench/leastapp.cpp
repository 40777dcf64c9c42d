// The least application a booster can start, the start-up benchmark's
// floor: the platform library's application object and view, the entry
// file, the window shown, the event loop. Nothing of the shell's own but
// the timeline's marks, off unless the benchmark switches them on to
// compare the steps both take. Linked with the shell's Qt libraries, Qt
// D-Bus included, so that loading them costs both sides the same.

#include "sailfishapp.h"
#include "startuptimeline.h"

#include <QGuiApplication>
#include <QQuickView>
#include <QScopedPointer>

Q_DECL_EXPORT int main(int argc, char *argv[])
{
    startup::mark("main");
    QScopedPointer<QGuiApplication> app(SailfishApp::application(argc, argv));
    startup::mark("application");
    QScopedPointer<QQuickView> view(SailfishApp::createView());
    startup::mark("view");
    view->setSource(SailfishApp::pathTo(QStringLiteral("qml/harbour-dovrik.qml")));
    startup::mark("set-source");
    startup::markFirstFrame(view.data());
    view->showFullScreen();
    startup::mark("show");
    return app->exec();
}
