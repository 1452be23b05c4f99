// Secrets at rest for the alert settings: the shared core::SecretBox, under the names the alert
// code uses, with the alert settings' own key file name.
#pragma once

#include <string_view>

#include "core/secret_box.h"

namespace tollamere::alerts {

using core::SECRET_PREFIX;
using core::SecretBox;
inline constexpr std::string_view SECRET_KEY_FILE = "alerts_secret.key";

}  // namespace tollamere::alerts
