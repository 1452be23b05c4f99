// Whether the path of a file a store keeps open still leads to that file. The stores that
// append to a file they hold open (the uplink journal, the daily CSV log, the history, the
// program log) look now and then, so that a data folder removed or moved away while the
// program runs is noticed and the file made again where readers and the next start look.
//
// One rule for all of them: the file is gone only when its path leads nowhere or to another
// file. A look that fails for another reason (a permission refused for a moment, an I/O error
// of a failing card, a stale handle of a network share) tells nothing and is made again next
// time: taking it for a removal would make the file again beside the one still there, or write
// a second copy of what went to it.
//
//   if (core::look_at_path(path, st.st_dev, st.st_ino) == core::AtPath::gone) remake();
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace tollamere::core {

enum class AtPath {
    same,     // the path leads to the file (dev, ino)
    gone,     // it leads nowhere (ENOENT, ENOTDIR) or to another file
    unknown,  // it cannot be looked at now (EACCES, EIO, ESTALE, ...): look again later
};

AtPath look_at_path(const std::filesystem::path& path, dev_t dev, ino_t ino);

}  // namespace tollamere::core
