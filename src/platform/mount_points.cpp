/*
 * Reads the process's own mount table once into a list seeded with "/", so that a table that
 * cannot be opened still gives a usable answer.
 */
#include "platform/mount_points.h"

#include <mntent.h>
#include <sys/stat.h>

#include <set>

namespace platform {

std::vector<MountPoint> RealFileSystemMountPoints() {
  std::vector<MountPoint> points{{"/", ""}};
  std::set<std::string> seen{"/"};
  FILE* table = setmntent("/proc/self/mounts", "r");
  if (table == nullptr) return points;
  struct mntent entry;
  char buffer[4096];
  while (getmntent_r(table, &entry, buffer, sizeof(buffer)) != nullptr) {
    std::string device = entry.mnt_fsname;
    std::string point = entry.mnt_dir;
    if (device.empty() || device[0] != '/' || seen.count(point) != 0) continue;
    struct stat info;
    // A folder that fails here is not yet in seen, so a later line for it can still add it.
    if (stat(point.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    seen.insert(point);
    points.push_back({point, entry.mnt_type});
  }
  endmntent(table);
  return points;
}

}  // namespace platform
