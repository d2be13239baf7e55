#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/volumes.h"

namespace tmnv::platform::linux_impl {

// Volumes::CreateHeldDirectory: makes `name` in the volume root `root` (Windows form; its Linux
// folder `root_linux`, as the drive mapping names it) and holds it. `volume` is the folder of
// the volume, for the fill files made in it (MakeVolumeFile).
std::unique_ptr<HeldFolder> CreateHeldVolumeFolder(const std::string& root,
                                                   const std::string& root_linux,
                                                   const std::string& volume,
                                                   std::string_view name);

}  // namespace tmnv::platform::linux_impl
