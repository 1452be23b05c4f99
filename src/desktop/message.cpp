#include "desktop/message.h"

#include <cstdlib>
#include <exception>
#include <filesystem>

#include "core/log.h"
#include "desktop/process.h"

namespace tollamere::desktop {

std::vector<std::string> dialog_command(const std::string& program, const std::string& text,
                                        const std::string& title, bool error) {
    const std::string name = std::filesystem::path(program).filename().string();
    if (name == "kdialog") return {program, "--title", title, error ? "--error" : "--msgbox", text};
    // zenity reads Pango markup unless told not to; the text is shown as written.
    return {program, error ? "--error" : "--info", "--no-markup", "--title=" + title,
            "--text=" + text};
}

void message(const std::string& text, const std::string& title, bool error) {
    core::logf("{}: {}", title, text);
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!(x11 && *x11) && !(wayland && *wayland)) return;
    auto prog = find_program("zenity");
    if (!prog) prog = find_program("kdialog");
    if (!prog) return;
    try {
        wait_exit_code(spawn(dialog_command(prog->string(), text, title, error)));
    } catch (const std::exception&) {
        // The log line above already carries the message.
    }
}

}  // namespace tollamere::desktop
