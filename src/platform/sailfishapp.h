#pragma once

// The three calls of the phone's application library that the shell uses.
// On the phone the real library provides them; elsewhere sailfishapp.cpp does.

#include <QString>
#include <QUrl>

class QGuiApplication;
class QQuickView;

namespace SailfishApp {

// A new application object made from the arguments, unchanged.
QGuiApplication *application(int &argc, char **argv);

// A QML view that keeps its root object sized to the view, and whose
// engine's Qt.quit() and Qt.exit() end the application.
QQuickView *createView();

// File URL of a path inside the installed package:
// <folder of the executable>/../share/harbour-dovrik/<path>.
QUrl pathTo(const QString &path);

} // namespace SailfishApp
