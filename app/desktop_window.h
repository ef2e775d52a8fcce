// The desktop window of this executable, when the build has one.
#pragma once

// Makes a start without verbs open the window (when a display is there).
void InstallDesktopWindow();
