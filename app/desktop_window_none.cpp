#include "app/desktop_window.h"

// Built without Qt: every start without verbs lists the verbs.
void InstallDesktopWindow() {}
