#include "erasure_engine/cluster_tip_scan.h"

#include <vector>

#include "base/text.h"
#include "base/win_path.h"
#include "erasure_engine/cluster_tip_wiper.h"
#include "erasure_engine/engine_log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/platform.h"
#include "platform/tip_streams.h"

namespace tmnv {

namespace cluster_tip_scan {

std::optional<std::string> FullPath(std::string_view path) {
  if (!IsFullyQualified(path)) return std::nullopt;
  const bool linux_form = path.front() == '/';
  const char separator = linux_form ? '/' : '\\';
  const std::string root = linux_form ? std::string("/") : PathRoot(path).value_or("");
  std::string_view rest = path.substr(root.size());
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    const size_t end = rest.find_first_of("\\/");
    const std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string full;
  for (char c : root) full += c == '/' && !linux_form ? '\\' : c;
  if (!full.empty() && full.back() != '\\' && full.back() != '/') full += separator;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) full += separator;
    full += parts[i];
  }
  return full;
}

}  // namespace cluster_tip_scan

namespace {

using Step = EraseProgressData::ProcessingStep;
using Phase = EraseProgressData::FreeSpacePhase;
using SkipReason = ClusterTipWiper::ClusterTipSkipReason;

const std::vector<std::string>& VirtualizedRoots() {
  static const std::vector<std::string> roots = ClusterTipWiper::BuildVirtualizedRoots();
  return roots;
}

}  // namespace

std::string EnumName(ClusterTipWiper::ClusterTipSkipReason reason) {
  switch (reason) {
    case SkipReason::None:
      return "None";
    case SkipReason::NotFound:
      return "NotFound";
    case SkipReason::VirtualizedLocation:
      return "VirtualizedLocation";
    case SkipReason::ReparsePoint:
      return "ReparsePoint";
    case SkipReason::Offline:
      return "Offline";
    case SkipReason::Compressed:
      return "Compressed";
    case SkipReason::Sparse:
      return "Sparse";
    case SkipReason::Encrypted:
      return "Encrypted";
    case SkipReason::HardLinked:
      return "HardLinked";
  }
  return std::to_string(static_cast<int32_t>(reason));
}

ScannedFiles ClusterTipWiper::EnumerateFiles(const std::string& volume_root,
                                             const EraseProgressCallback& callback) {
  int64_t counter = platform::Time().ElapsedTicks();
  ScannedFiles files;
  try {
    EnumerateFilesRecursive(volume_root, files, callback, counter);
  } catch (...) {
    const auto failure = engine_log::CaptureCurrentFailure();
    engine_log::Error(*failure, "Error enumerating files on volume: {0}", {volume_root});
    scan_failure_ = failure;
  }
  return files;
}

void ClusterTipWiper::EnumerateFilesRecursive(const std::string& folder, ScannedFiles& files,
                                              const EraseProgressCallback& callback,
                                              int64_t& counter) {
  // One listed folder, held open, and its subfolders still to visit. The scan keeps its own
  // stack of these instead of calling itself per level, so that no tree can exhaust the call
  // stack; only the deepest kHeldLevels stay held, so that no tree can use up the handles, and
  // a folder let go is reached again from its child, checked to be the very folder let go.
  // Nothing below the root is reached by a path: a folder swapped for a link meanwhile, or
  // another volume mounted in the tree, leads the scan nowhere.
  constexpr size_t kHeldLevels = 64;
  struct Level {
    std::string path;
    std::unique_ptr<platform::Folder> folder;  // none while let go
    platform::EntryIdentity identity;
    std::vector<platform::FolderEntry> subfolders;
    size_t next = 0;
  };
  std::vector<Level> stack;

  // A folder or entry the scan cannot reach keeps the tips of everything in it: an error of
  // the phase, named. False when the callback asks to stop.
  const auto unreached = [&](const std::string& item, uint32_t code) {
    EraseProgressData error;
    error.ProcessStep = Step::Progress;
    error.Phase = Phase::ClusterTips;
    error.ItemName = item;
    error.IsError = true;
    error.Win32Error = static_cast<int32_t>(code);
    if (InvokeCallback(callback, error)) return true;
    Cancelled = true;
    return false;
  };

  // A folder that cannot be opened or listed, as the handler of `failure` (which it raises
  // again unless it is an input/output or access-denied failure).
  const auto cannot_scan = [&](const std::string& path, const tmnv::Failure& failure) {
    if (!failure.Is(FailureKind::kIo) && failure.Kind() != FailureKind::kAccessDenied) throw;
    engine_log::Error(failure,
                      failure.Kind() == FailureKind::kAccessDenied
                          ? "Access denied enumerating directory: {0}"
                          : "I/O error enumerating directory: {0}",
                      {path});
    return unreached(path, failure.Win32Code());
  };

  // Lists one held folder: its files go to the list, its subfolders onto the stack. False
  // when the scan is to stop.
  const auto visit = [&](Level level) {
    if (Cancelled) return false;
    // A folder's own named streams have tips as a file's do: the folder goes to the list
    // when it has any, and when they cannot be listed, so that the wipe tells of them.
    bool has_streams = true;
    try {
      has_streams = !level.folder->StreamNames().empty();
    } catch (const tmnv::Failure& failure) {
      if (!failure.Is(FailureKind::kIo) && failure.Kind() != FailureKind::kAccessDenied) throw;
    }
    if (has_streams) files.Add(level.path, "", level.identity);
    try {
      for (platform::FolderEntry& entry : level.folder->List(/*kinds_only=*/true)) {
        if (entry.HasUnusableName()) {
          // Joined into a path, the name would lead somewhere else ("docs\..\docs"): the
          // entry, and for a folder all below it, cannot be reached.
          const std::string shown(entry.ShownName());
          engine_log::Write("ERROR",
                            "Skipping cluster tips of \"{0}\" in {1}: Windows cannot hold its name",
                            {shown, level.path});
          if (!unreached("\"" + shown + "\" in " + level.path, win32::kInvalidName)) return false;
          continue;
        }
        if (entry.IsDirectory()) {
          if (entry.IsReparsePoint()) {
            engine_log::Debug("Not following reparse point during cluster tip enumeration: {0}",
                              {PathJoin(level.path, entry.name)});
          } else {
            level.subfolders.push_back(std::move(entry));
          }
          continue;
        }
        files.Add(level.path, entry.name, entry.identity);
        const int64_t now = platform::Time().ElapsedTicks();
        if (now - counter < cluster_tip_scan::kScanEventInterval) continue;
        counter = now;
        EraseProgressData event;
        event.ProcessStep = Step::Enumerating;
        event.Phase = Phase::ClusterTips;
        event.ItemName = level.path;
        event.ItemCurrent = CapToInt32(static_cast<int64_t>(files.size()));
        event.ItemTotal = 0;
        event.Pass = 1;
        event.PassCount = 1;
        event.Percent = 0;
        if (!InvokeCallback(callback, event)) {
          Cancelled = true;
          return false;
        }
      }
    } catch (const tmnv::Failure& failure) {
      // The files appended so far stay; the rest of this folder kept its tips.
      return cannot_scan(level.path, failure);
    }
    // The volume's root stays held: it is the root of its mount, which no child leads back to.
    if (stack.size() > kHeldLevels) stack[stack.size() - kHeldLevels].folder.reset();
    stack.push_back(std::move(level));
    return true;
  };

  // Opens a folder of the scan; none (after the error) when it cannot be reached.
  const auto open = [&](const std::string& path, const auto& how) {
    Level level;
    level.path = path;
    try {
      level.folder = how();
      level.identity = level.folder->Identity();
    } catch (const tmnv::Failure& failure) {
      level.folder.reset();
      cannot_scan(path, failure);
    }
    return level;
  };

  // Depth first: a folder's own files, then the whole tree of its first subfolder, then that
  // of the next one.
  {
    Level root = open(folder, [&] { return platform::Files().OpenFolder(folder); });
    if (!root.folder || !visit(std::move(root))) return;
  }
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.subfolders.size()) {
      Level done = std::move(stack.back());
      stack.pop_back();
      if (stack.empty() || stack.back().folder) continue;
      // The folder above was let go: it is reached again from this one, and must be the one
      // that was let go. When it is not, the rest of it cannot be scanned.
      Level& parent = stack.back();
      if (done.folder) {
        Level again = open(parent.path, [&] { return done.folder->OpenParent(parent.identity); });
        if (Cancelled) return;
        if (again.folder) {
          parent.folder = std::move(again.folder);
          continue;
        }
      } else if (parent.next < parent.subfolders.size() &&
                 !unreached(parent.path, win32::kCantAccessFile)) {
        return;
      }
      parent.next = parent.subfolders.size();
      continue;
    }
    if (Cancelled) return;
    const platform::FolderEntry entry = std::move(top.subfolders[top.next++]);  // `top` may move
    platform::Folder& parent = *top.folder;
    Level child = open(PathJoin(top.path, entry.name), [&] { return parent.OpenChild(entry); });
    if (Cancelled) return;
    if (child.folder && !visit(std::move(child))) return;
  }
}

bool ClusterTipWiper::IsReparsePoint(const std::string& folder) {
  try {
    return (platform::Files().GetAttributes(folder) & platform::attr::kReparsePoint) != 0;
  } catch (const tmnv::Failure& failure) {
    if (failure.Is(FailureKind::kIo) || failure.Kind() == FailureKind::kAccessDenied) return false;
    throw;
  }
}

ClusterTipWiper::ClusterTipSkipReason ClusterTipWiper::GetSkipReason(const std::string& file_name,
                                                                     uint32_t* read_attributes) {
  if (file_name.empty()) return SkipReason::NotFound;
  if (IsVirtualizedLocation(file_name)) return SkipReason::VirtualizedLocation;
  uint32_t attributes = 0;
  std::optional<uint32_t> links;
  try {
    attributes = platform::Files().GetAttributesAndLinks(file_name, links);
  } catch (const tmnv::Failure& failure) {
    if (failure.Is(FailureKind::kFileNotFound) || failure.Is(FailureKind::kDirectoryNotFound)) {
      return SkipReason::NotFound;
    }
    throw;
  }
  if (read_attributes != nullptr) *read_attributes = attributes;
  if ((attributes & platform::attr::kReparsePoint) != 0) return SkipReason::ReparsePoint;
  if ((attributes & platform::attr::kOffline) != 0) return SkipReason::Offline;
  if ((attributes & platform::attr::kCompressed) != 0) return SkipReason::Compressed;
  if ((attributes & platform::attr::kSparse) != 0) return SkipReason::Sparse;
  if ((attributes & platform::attr::kEncrypted) != 0) return SkipReason::Encrypted;
  // A folder has no second name; its link count on Linux counts its subfolders.
  if ((attributes & platform::attr::kDirectory) == 0 && HasMultipleHardLinks(file_name, links)) {
    return SkipReason::HardLinked;
  }
  return SkipReason::None;
}

bool ClusterTipWiper::IsVirtualizedLocation(const std::string& file_name) {
  return IsVirtualizedLocation(file_name, VirtualizedRoots());
}

bool ClusterTipWiper::IsVirtualizedLocation(const std::string& file_name,
                                            const std::vector<std::string>& roots) {
  const std::optional<std::string> full = cluster_tip_scan::FullPath(file_name);
  if (!full) return false;
  for (const std::string& root : roots) {
    if (full->size() < root.size()) continue;
    if (!EqualsIgnoreCaseAscii(std::string_view(*full).substr(0, root.size()), root)) continue;
    if (full->size() == root.size()) return true;
    const char next = (*full)[root.size()];
    if (next == '\\' || next == '/') return true;
  }
  return false;
}

std::vector<std::string> ClusterTipWiper::BuildVirtualizedRoots() {
  using platform::KnownFolder;
  static constexpr struct {
    KnownFolder folder;
    const char* name;
  } kRoots[] = {
      {KnownFolder::ProgramFiles, "WindowsApps"},
      {KnownFolder::ProgramFilesX86, "WindowsApps"},
      {KnownFolder::ProgramFiles, "Microsoft Office"},
      {KnownFolder::ProgramFilesX86, "Microsoft Office"},
      {KnownFolder::ProgramFiles, "Microsoft Office 15"},
      {KnownFolder::ProgramFilesX86, "Microsoft Office 15"},
      {KnownFolder::ProgramFiles, "Microsoft Office 16"},
      {KnownFolder::ProgramFilesX86, "Microsoft Office 16"},
      {KnownFolder::ProgramFilesCommon, "Microsoft Shared\\ClickToRun"},
      {KnownFolder::ProgramFilesCommonX86, "Microsoft Shared\\ClickToRun"},
      {KnownFolder::ProgramData, "Microsoft\\ClickToRun"},
      {KnownFolder::ProgramData, "App-V"},
  };
  std::vector<std::string> roots;
  for (const auto& [folder, name] : kRoots) {
    const std::string known = platform::TipStreamIo().KnownFolderPath(folder);
    if (!known.empty()) roots.push_back(PathJoin(known, name));
  }
  return roots;
}

bool ClusterTipWiper::HasMultipleHardLinks(const std::string& file_name,
                                           std::optional<uint32_t> links) {
  if (links) return *links > 1;
  uint32_t count = 0;
  return platform::TipStreamIo().TryGetLinkCount(file_name, count) && count > 1;
}

}  // namespace tmnv
