#pragma once

// The launcher's side of the look-alike: what a booster does long before the
// user starts an application, and what it tells the library when it does.
// Tests only; the shell never calls these.

#include <QString>

namespace SailfishAppBooster {

// Makes the application object from the booster's own arguments (kept by
// reference, as Qt keeps them) and the view, with Qt, the QML engine and
// the view's set-up done, as a booster has before any application is
// started. From then on SailfishApp::application() and the first
// SailfishApp::createView() hand out these two.
void prepare(int &argc, char **argv);

// The application the booster is about to start, by the path of its
// executable: under a booster the process's own executable is the launcher,
// so the package's files are found from this path instead.
void setApplicationPath(const QString &executable);

} // namespace SailfishAppBooster
