/*
 * Gives the base Folder's by-name calls a default that refuses each with a not-supported failure,
 * so a folder that can only be walked fails them. It also reaches a folder from its volume root
 * one held folder at a time, making missing ones on request.
 */
#include "platform/folders.h"

#include <string>
#include <vector>

#include "base/failure.h"
#include "base/win_path.h"
#include "platform/platform.h"

namespace tmnv::platform {
namespace {

[[noreturn]] void NotSupported(const Folder& folder, std::string_view operation,
                               std::string_view name) {
  // The message adds the operation, the folder's path and the name after the Windows error text.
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

std::string Folder::ReadFile(std::string_view name, uint64_t, EntryIdentity*) {
  NotSupported(*this, "read", name);
}

std::unique_ptr<OutputFile> Folder::OpenAppend(std::string_view name) {
  NotSupported(*this, "open", name);
}

std::unique_ptr<OutputFile> Folder::CreateAppend(std::string_view name) {
  NotSupported(*this, "create", name);
}

std::unique_ptr<Folder> OpenOrMakeSubfolder(Folder& folder, const std::string& name) {
  // Only a missing file or path moves on to making the folder; any other failure propagates.
  try {
    return folder.OpenSubfolder(name);
  } catch (const Failure& failure) {
    const uint32_t code = failure.Win32Code();
    if (code != win32::kFileNotFound && code != win32::kPathNotFound) throw;
  }
  try {
    return folder.MakeSubfolder(name);
  } catch (const Failure& failure) {
    // Another process may have made the folder between the two calls, so an existing entry falls
    // through to one more open.
    if (failure.Win32Code() != win32::kAlreadyExists) throw;
  }
  return folder.OpenSubfolder(name);
}

std::unique_ptr<Folder> HoldFolder(const std::string& path, bool make_missing) {
  const std::string root = Files().VolumeRootOf(path);
  std::vector<std::string> names;
  // The root "C:\" with the path "C:\a\..\b\.\c" gives the names b, c. A ".." at the root is
  // dropped, and empty names from doubled or trailing separators are skipped.
  size_t at = root.size();
  while (at < path.size()) {
    size_t end = at;
    while (end < path.size() && !IsPathSeparator(path[end])) ++end;
    const std::string name = path.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  std::unique_ptr<Folder> folder = Files().OpenFolder(root);
  for (const std::string& name : names) {
    // The child is opened while the parent is still held; the parent is released only when the
    // assignment replaces it.
    folder = make_missing ? OpenOrMakeSubfolder(*folder, name) : folder->OpenSubfolder(name);
  }
  return folder;
}

}  // namespace tmnv::platform
