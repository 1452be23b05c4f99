/*
 * Tells by device and inode number whether a path still leads to a given file, following symbolic
 * links.
 */
#include "core/file_at_path.h"

#include <sys/stat.h>

#include <cerrno>

namespace tollamere::core {

AtPath look_at_path(const std::filesystem::path& path, dev_t dev, ino_t ino) {
    struct stat at {};
    if (::stat(path.c_str(), &at) != 0)
        return errno == ENOENT || errno == ENOTDIR ? AtPath::gone : AtPath::unknown;
    return at.st_dev == dev && at.st_ino == ino ? AtPath::same : AtPath::gone;
}

}  // namespace tollamere::core
