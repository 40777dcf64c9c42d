#pragma once

// The start-up timeline: with the logging category "dovrik.startup" on at
// debug level (QT_LOGGING_RULES="dovrik.startup.debug=true"), one line per
// start-up step on standard error, for finding where the time to the first
// frame goes. Off, each call costs one check of the category and nothing
// else. The line format is documented for the mail interface's developers.

class QQuickWindow;

namespace startup {

bool timelineOn();

// Writes the step's line, timed now. The first call also writes the
// process's start as the kernel recorded it.
void mark(const char *step);

// Marks "first-frame" when the window swaps its first frame, after the
// page's own handlers of the swap (QML's run first). Call it before the
// window is shown; when the timeline is off it connects nothing.
void markFirstFrame(QQuickWindow *window);

} // namespace startup
