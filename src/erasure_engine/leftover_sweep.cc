#include "erasure_engine/leftover_sweep.h"

#include <memory>
#include <optional>

#include "base/failure.h"
#include "base/win_path.h"
#include "erasure_engine/engine_log.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/platform.h"
#include "platform/volumes.h"

namespace tmnv {
namespace {

constexpr std::string_view kFillPrefix = ".tmnv_";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::string_view kRecordFolderPrefix = ".tmnv_fsrecords_";
constexpr std::string_view kRecordFilePrefix = ".tmnv_mft_";
constexpr std::string_view kShortRecordSuffix = ".TNV";
constexpr size_t kGuidDigits = 32;

bool AllOf(std::string_view text, bool (*accepts)(char)) {
  for (const char c : text) {
    if (!accepts(c)) return false;
  }
  return true;
}

bool IsLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool IsUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

bool IsGuidDigits(std::string_view text) {
  return text.size() == kGuidDigits && AllOf(text, IsLowerHexDigit);
}

// Takes `prefix` off the front of `text`; false when it is not there.
bool Take(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

bool TakeSuffix(std::string_view& text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return false;
  text.remove_suffix(suffix.size());
  return true;
}

// A 64-bit index as std::to_string writes it: no sign, no leading zero.
bool IsDecimalIndex(std::string_view digits) {
  return !digits.empty() && digits.size() <= 19 && AllOf(digits, IsDecimalDigit) &&
         (digits.size() == 1 || digits[0] != '0');
}

// A 64-bit index as "%08llX" writes it: eight digits, or more without a leading zero.
bool IsPaddedHexIndex(std::string_view digits) {
  return digits.size() >= 8 && digits.size() <= 16 && AllOf(digits, IsUpperHexDigit) &&
         (digits.size() == 8 || digits[0] != '0');
}

// Runs `action`; false after an ERROR line when it fails with an input/output or access-denied
// failure.
template <typename Action>
bool Guarded(const std::string& path, Action&& action) {
  try {
    action();
    return true;
  } catch (...) {
    if (!CurrentFailureIs(FailureKind::kIo) && !CurrentFailureIs(FailureKind::kAccessDenied)) {
      throw;
    }
    const auto failure = engine_log::CaptureCurrentFailure();
    engine_log::Error(*failure, "Left by an interrupted run and not deleted: {0}", {path});
    return false;
  }
}

// Holds the entry for the sweep while it deletes it; none, after a DEBUG line, when another
// run holds it: that run is still at work, and what it made is its own to delete. A failure
// to take it is a failure of the deletion.
std::optional<std::unique_ptr<platform::EntryHold>> Hold(const std::string& path,
                                                         LeftoverSweep::Outcome& outcome) {
  std::unique_ptr<platform::EntryHold> hold;
  if (!Guarded(path, [&] { hold = platform::VolumeIo().TryHold(path); })) {
    ++outcome.not_removed;
    return std::nullopt;
  }
  if (!hold) {
    engine_log::Debug("{0} is held by a run still at work; passed over", {path});
    return std::nullopt;
  }
  return hold;
}

// What a record folder holds when every entry is a record file (or a link named like one);
// none when anything else is in it. A folder that cannot be listed counts as a failure.
std::optional<std::vector<platform::FolderEntry>> RecordFolderEntries(
    platform::Folder& folder, LeftoverSweep::Outcome& outcome) {
  std::vector<platform::FolderEntry> entries;
  if (!Guarded(folder.Path(), [&] { entries = folder.List(); })) {
    ++outcome.not_removed;
    return std::nullopt;
  }
  for (const platform::FolderEntry& entry : entries) {
    const bool real_folder = entry.IsDirectory() && !entry.IsReparsePoint();
    if (real_folder || !LeftoverSweep::IsRecordFileName(entry.name)) {
      engine_log::Write("WARN", "{0} is left as it is: it holds {1}, which no run made",
                        {folder.Path(), entry.ShownName()});
      return std::nullopt;
    }
  }
  return entries;
}

// Empties the record folder `entry` of the held root and removes it, all by the held folders:
// the folder is opened from the root as the root listed it (a link, another volume's root or
// another entry at its name is refused), its files are removed through it, and it goes from
// the root only while its name still leads to it. Whatever its name leads to meanwhile, no
// deletion reaches past it.
void RemoveRecordFolder(platform::Folder& root, const platform::FolderEntry& entry,
                        LeftoverSweep::Outcome& outcome) {
  const std::string path = PathJoin(root.Path(), entry.ShownName());
  auto hold = Hold(path, outcome);
  if (!hold) return;
  // The hold only tells whether another run still uses the folder: Windows shares a held
  // folder with nobody who would list it, so the sweep's own listing and removal would fail
  // while it is open. The run lock keeps other runs out meanwhile.
  hold->reset();
  std::unique_ptr<platform::Folder> folder;
  if (!Guarded(path, [&] { folder = root.OpenChild(entry); })) {
    ++outcome.not_removed;
    return;
  }
  const std::optional<std::vector<platform::FolderEntry>> entries =
      RecordFolderEntries(*folder, outcome);
  if (!entries) return;
  int32_t removed = 0;
  int32_t failed = 0;
  for (const platform::FolderEntry& file : *entries) {
    const bool done = Guarded(PathJoin(path, file.ShownName()), [&] { folder->RemoveChild(file); });
    done ? ++removed : ++failed;
  }
  outcome.record_files += removed;
  outcome.not_removed += failed;
  folder.reset();
  // The folder is not emptied further than its own files: with one left it stays.
  if (failed == 0 && Guarded(path, [&] { root.RemoveChild(entry); })) {
    ++outcome.record_folders;
  } else {
    ++outcome.not_removed;
  }
}

}  // namespace

bool LeftoverSweep::IsFillFileName(std::string_view name) {
  if (!Take(name, kFillPrefix) || !TakeSuffix(name, kTemporarySuffix)) return false;
  return name.size() == 2 * kGuidDigits + 1 && name[kGuidDigits] == '_' &&
         IsGuidDigits(name.substr(0, kGuidDigits)) && IsGuidDigits(name.substr(kGuidDigits + 1));
}

bool LeftoverSweep::IsRecordFolderName(std::string_view name) {
  return Take(name, kRecordFolderPrefix) && IsGuidDigits(name);
}

bool LeftoverSweep::IsRecordFileName(std::string_view name) {
  std::string_view rest = name;
  if (Take(rest, kRecordFilePrefix)) {
    if (!TakeSuffix(rest, kTemporarySuffix) || rest.size() < kGuidDigits + 2) return false;
    return IsGuidDigits(rest.substr(0, kGuidDigits)) && rest[kGuidDigits] == '_' &&
           IsDecimalIndex(rest.substr(kGuidDigits + 1));
  }
  return TakeSuffix(rest, kShortRecordSuffix) && IsPaddedHexIndex(rest);
}

LeftoverSweep::Outcome LeftoverSweep::Sweep(const std::string& root) {
  Outcome outcome;
  // The root is held for the whole sweep, and everything is removed through it: nothing that
  // another user puts at a name meanwhile leads a deletion elsewhere.
  std::unique_ptr<platform::Folder> held_root;
  std::vector<platform::FolderEntry> entries;
  try {
    held_root = platform::Files().OpenFolder(root);
    entries = held_root->List();
  } catch (...) {
    if (!CurrentFailureIs(FailureKind::kIo) && !CurrentFailureIs(FailureKind::kAccessDenied)) {
      throw;
    }
    const auto failure = engine_log::CaptureCurrentFailure();
    engine_log::Warning(*failure, "{0}: no look for what an interrupted run left", {root});
    return outcome;
  }

  for (const platform::FolderEntry& entry : entries) {
    const bool fill_file = IsFillFileName(entry.name);
    const bool record_folder = IsRecordFolderName(entry.name);
    if (!fill_file && !record_folder) continue;
    const std::string path = PathJoin(root, entry.name);
    if (entry.IsReparsePoint()) {
      // A link goes itself, never followed; so does another volume's root mounted at the
      // name, which the removal refuses (in use).
      if (Guarded(path, [&] { held_root->RemoveChild(entry); })) {
        fill_file ? ++outcome.fill_files : ++outcome.record_folders;
      } else {
        ++outcome.not_removed;
      }
    } else if (fill_file && !entry.IsDirectory()) {
      const auto hold = Hold(path, outcome);
      if (!hold) continue;
      if (Guarded(path, [&] { held_root->RemoveChild(entry); })) {
        ++outcome.fill_files;
      } else {
        ++outcome.not_removed;
      }
    } else if (record_folder && entry.IsDirectory()) {
      RemoveRecordFolder(*held_root, entry, outcome);
    }
  }

  if (outcome.Removed() > 0) {
    engine_log::Write("WARN",
                      "{0}: {1} entries left by an interrupted run removed ({2} fill files, {3} "
                      "record folders with {4} files)",
                      {root, outcome.Removed(), outcome.fill_files, outcome.record_folders,
                       outcome.record_files});
  }
  return outcome;
}

}  // namespace tmnv
