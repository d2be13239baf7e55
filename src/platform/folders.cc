#include "platform/folders.h"

#include <string>

#include "base/failure.h"

namespace tmnv::platform {
namespace {

[[noreturn]] void NotSupported(const Folder& folder, std::string_view operation,
                               std::string_view name) {
  throw FailureFromWin32(win32::kNotSupported, Win32ErrorText(win32::kNotSupported) + " (" +
                                                   std::string(operation) + ", " +
                                                   folder.Path() + ", " + std::string(name) + ")");
}

}  // namespace

std::unique_ptr<Folder> Folder::OpenSubfolder(std::string_view name) {
  NotSupported(*this, "open folder", name);
}

std::unique_ptr<Folder> Folder::MakeSubfolder(std::string_view name) {
  NotSupported(*this, "create folder", name);
}

void Folder::WriteFile(std::string_view name, std::string_view) {
  NotSupported(*this, "write", name);
}

std::unique_ptr<OutputFile> Folder::OpenAppend(std::string_view name) {
  NotSupported(*this, "open", name);
}

std::unique_ptr<OutputFile> Folder::CreateAppend(std::string_view name) {
  NotSupported(*this, "create", name);
}

}  // namespace tmnv::platform
