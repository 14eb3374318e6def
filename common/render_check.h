// A look at a program's own window as the platform drew it, for the release check: with
// TARVIK_RENDER_CHECK set to a file, the window is examined once it has been shown for a
// moment, the screen is saved beside the file as a PNG, and each text field and button says
// whether its text shows (its picture differs from the same widget drawn without its text).
// Without the variable it does nothing.
#pragma once

class QWidget;

namespace tarvik {

void check_rendering_when_shown(QWidget* window);

}  // namespace tarvik
