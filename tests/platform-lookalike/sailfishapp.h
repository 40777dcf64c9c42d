#pragma once

// Test look-alike of the phone's application library: the three calls the
// shell makes, with the behaviour the shell expects of them. Built as a
// shared library with a sailfishapp.pc, so that a build configured with
// PKG_CONFIG_PATH at it takes the same road as a build on the phone's SDK.

#include <QString>
#include <QUrl>

class QGuiApplication;
class QQuickView;

namespace SailfishApp {

// The application object. Made from the arguments, unchanged; under a
// booster (sailfishapp-booster.h), the one the booster made before main, and
// the arguments go unused.
QGuiApplication *application(int &argc, char **argv);

// A QML view that keeps its root object sized to the view, and whose
// engine's Qt.quit() and Qt.exit() end the application. Under a booster the
// first call hands out the view the booster made before main.
QQuickView *createView();

// File URL of a path inside the installed package:
// <folder of the application's executable>/../share/<its file name>/<path>.
QUrl pathTo(const QString &path);

} // namespace SailfishApp
