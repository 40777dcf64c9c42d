#pragma once

// Two sibling windows inside a shown top-level one. The target starts
// below its sibling and inactive, so both a raise (sibling order) and an
// activation (the application's focus window) of the target can be seen on
// the offscreen platform.

#include <QGuiApplication>
#include <QSignalSpy>
#include <QWindow>

class WindowRig
{
public:
    WindowRig()
    {
        qRegisterMetaType<QWindow *>();
        target = new QWindow(&top);
        other = new QWindow(&top);
        top.show();
        target->show();
        other->show();
        other->requestActivate();
        waitForFocus(other);
    }

    // Puts the target back below its sibling and inactive.
    bool reset()
    {
        other->raise();
        other->requestActivate();
        return !raised() && waitForFocus(other);
    }

    bool raised() const { return top.children().indexOf(target) > top.children().indexOf(other); }
    bool active() const { return QGuiApplication::focusWindow() == target; }
    // Bounded; returns when the target has become the focus window.
    bool waitActive() { return waitForFocus(target); }

    QWindow top;
    QWindow *target;
    QWindow *other;

private:
    static bool waitForFocus(QWindow *w)
    {
        QSignalSpy changed(qGuiApp, &QGuiApplication::focusWindowChanged);
        while (QGuiApplication::focusWindow() != w) {
            if (!changed.wait(5000))
                return QGuiApplication::focusWindow() == w;
        }
        return true;
    }
};
