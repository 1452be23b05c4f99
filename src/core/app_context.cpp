/*
 * Changes the view word in memory and on disk, and puts suffixes into file names.
 */
#include "core/app_context.h"

namespace tollamere::core {

void AppContext::set_view(std::string_view v) {
    std::string word = view_word(v);
    std::lock_guard lk(set_view_mu_);
    init_view(word);
    if (file_suffix.empty()) write_view_setting(data, word);
}

std::string suffixed_name(std::string_view name, std::string_view suffix) {
    const std::size_t dot = name.rfind('.');
    // A dot at position 0 starts no extension: ".env" with "_demo" gives ".env_demo".
    if (dot == std::string_view::npos || dot == 0)
        return std::string(name).append(suffix);
    return std::string(name.substr(0, dot)).append(suffix).append(name.substr(dot));
}

}  // namespace tollamere::core
