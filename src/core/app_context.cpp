#include "core/app_context.h"

namespace tollamere::core {

void AppContext::set_view(std::string_view v) {
    std::string word = view_word(v);
    std::lock_guard lk(set_view_mu_);
    init_view(word);
    write_view_setting(data, word);
}

}  // namespace tollamere::core
