#include "erasure_engine/cluster_tip_scan.h"

#include <vector>

#include "base/text.h"
#include "base/win_path.h"
#include "erasure_engine/cluster_tip_wiper.h"
#include "erasure_engine/engine_log.h"
#include "platform/clock.h"
#include "platform/files.h"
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
  // One listed folder: its subfolders still to visit. The scan keeps its own stack of these
  // instead of calling itself per level, so that no tree can exhaust the call stack.
  struct Level {
    std::vector<std::string> subfolders;
    size_t next = 0;
  };
  std::vector<Level> stack;

  // Lists one folder: its files go to the list, its subfolders onto the stack. False when the
  // scan is to stop.
  const auto visit = [&](const std::string& path) {
    if (Cancelled) return false;
    Level level;
    try {
      const std::vector<platform::DirectoryEntry> entries =
          platform::Files().ListDirectoryKinds(path);
      for (const platform::DirectoryEntry& entry : entries) {
        if (entry.HasUnusableName()) {
          // Joined into a path, the name would lead somewhere else ("docs\..\docs"): the
          // entry, and for a folder all below it, is left alone.
          ++FilesSkipped;
          engine_log::Write("WARN",
                            "Skipping cluster tips of \"{0}\" in {1}: Windows cannot hold its name",
                            {std::string(entry.ShownName()), path});
          continue;
        }
        if (entry.IsDirectory()) {
          level.subfolders.push_back(PathJoin(path, entry.name));
          continue;
        }
        files.Add(path, entry.name);
        const int64_t now = platform::Time().ElapsedTicks();
        if (now - counter < cluster_tip_scan::kScanEventInterval) continue;
        counter = now;
        EraseProgressData event;
        event.ProcessStep = Step::Enumerating;
        event.Phase = Phase::ClusterTips;
        event.ItemName = path;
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
      if (failure.Kind() == FailureKind::kAccessDenied) {
        engine_log::Warning(failure, "Access denied enumerating directory: {0}", {path});
      } else if (failure.Is(FailureKind::kIo)) {
        engine_log::Warning(failure, "I/O error enumerating directory: {0}", {path});
      } else {
        throw;
      }
      // The files appended so far stay; the rest of this folder is left out.
      return true;
    }
    stack.push_back(std::move(level));
    return true;
  };

  // Depth first: a folder's own files, then the whole tree of its first subfolder, then that
  // of the next one.
  if (!visit(folder)) return;
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.subfolders.size()) {
      stack.pop_back();
      continue;
    }
    if (Cancelled) return;
    const std::string subfolder = std::move(top.subfolders[top.next++]);  // `top` may move
    if (IsReparsePoint(subfolder)) {
      engine_log::Debug("Not following reparse point during cluster tip enumeration: {0}",
                        {subfolder});
      continue;
    }
    if (!visit(subfolder)) return;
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
  try {
    attributes = platform::Files().GetAttributes(file_name);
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
  if (HasMultipleHardLinks(file_name)) return SkipReason::HardLinked;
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

bool ClusterTipWiper::HasMultipleHardLinks(const std::string& file_name) {
  uint32_t links = 0;
  return platform::TipStreamIo().TryGetLinkCount(file_name, links) && links > 1;
}

}  // namespace tmnv
