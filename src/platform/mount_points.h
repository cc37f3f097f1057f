// The file systems a user can browse: "/" and the mount points of real file systems.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct MountPoint {
  std::string path;  // "/" or the folder the file system is mounted on
  std::string type;  // the file system type ("ext4", ...); empty for "/" itself
};

// "/" first, then the mount points of real file systems (those mounted from a device
// path; pseudo ones such as proc, sysfs and cgroups have none) in the order the system
// lists them, each once, and only those that are folders now.
std::vector<MountPoint> RealFileSystemMountPoints();

}  // namespace platform
