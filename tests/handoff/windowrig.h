#pragma once

// Two sibling windows inside a shown top-level one. The target starts
// below its sibling and inactive, so both a raise (sibling order) and an
// activation (the application's focus window) of the target can be seen on
// the offscreen platform, and on an X server.

#include <QGuiApplication>
#include <QSignalSpy>
#include <QWindow>

#if QT_VERSION < QT_VERSION_CHECK(5, 9, 0)
// Before 5.9, QWindow::raise() leaves the order of the sibling QObjects
// alone; the X server's stacking order, asked for on Qt's own connection so
// that it answers after Qt's raise request, shows it instead.
#include <qpa/qplatformnativeinterface.h>
#include <xcb/xcb.h>
#include <cstdlib>
#endif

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

    bool raised() const
    {
#if QT_VERSION < QT_VERSION_CHECK(5, 9, 0)
        const QList<xcb_window_t> order = stackingOrder();
        return order.indexOf(xcb_window_t(target->winId())) > order.indexOf(xcb_window_t(other->winId()));
#else
        return top.children().indexOf(target) > top.children().indexOf(other);
#endif
    }
    bool active() const { return QGuiApplication::focusWindow() == target; }
    // Bounded; returns when the target has become the focus window.
    bool waitActive() { return waitForFocus(target); }

    QWindow top;
    QWindow *target;
    QWindow *other;

private:
#if QT_VERSION < QT_VERSION_CHECK(5, 9, 0)
    // The top window's children, bottom first.
    QList<xcb_window_t> stackingOrder() const
    {
        auto *connection = static_cast<xcb_connection_t *>(
                QGuiApplication::platformNativeInterface()->nativeResourceForIntegration("connection"));
        QList<xcb_window_t> order;
        if (!connection)
            return order;
        xcb_query_tree_reply_t *reply =
                xcb_query_tree_reply(connection, xcb_query_tree(connection, xcb_window_t(top.winId())), nullptr);
        if (!reply)
            return order;
        const xcb_window_t *children = xcb_query_tree_children(reply);
        for (int i = 0; i < xcb_query_tree_children_length(reply); ++i)
            order.append(children[i]);
        std::free(reply);
        return order;
    }
#endif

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
