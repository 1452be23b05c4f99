/*
 * Appends the gateway component's fixed file names to a data folder, giving paths without checking
 * that they exist.
 */
#include "gateway/modules.h"

#include "gateway/config.h"
#include "gateway/gateway.h"
#include "gateway/journal.h"

namespace tollamere::gateway {

GatewayFiles gateway_files(const std::filesystem::path& data_dir) {
    return {data_dir / CONFIG_FILE, data_dir / KEYSHEET_FILE, data_dir / SETPOINTS_FILE,
            data_dir / JOURNAL_DIR};
}

}  // namespace tollamere::gateway
