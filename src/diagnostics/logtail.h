#pragma once

// Cuts a log file back to its last line feed, or to nothing when it holds
// none: a power cut can keep any part of what was appended last and not
// flushed, and a crash can stop a record halfway. Called at start-up before
// anything is appended, so that the first new line starts a line of its
// own and every line in the file is whole. A missing file, or one that
// cannot be opened, is left alone.
void cutTornLastLine(const char *path);
