// Telling the user something that cannot wait for the dashboard: the web port is taken, the log
// cannot be written, a browser is missing. Always one log line; with a graphical session and
// zenity or kdialog installed, also a dialog that blocks the caller until it is closed.
// Used by the composition root and the desktop layer.
#pragma once

#include <string>
#include <vector>

namespace tollamere::desktop {

// Logs "<title>: <text>" and shows a dialog when one can be shown (see above); `error` picks
// the error icon, else the information icon. Failures of the dialog are ignored: the line has
// been written.
void message(const std::string& text, const std::string& title = "Tollamere", bool error = false);

// The dialog command for zenity or kdialog (chosen by the program's file name), as an argv.
std::vector<std::string> dialog_command(const std::string& program, const std::string& text,
                                        const std::string& title, bool error);

}  // namespace tollamere::desktop
