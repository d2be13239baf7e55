#include "reset_module/reset_result.h"

#include "json/ascii_writer.h"

namespace tmnv {
namespace {

void WriteText(json::AsciiWriter& w, std::string_view name, const std::optional<std::string>& value) {
  w.Name(name);
  if (value) {
    w.String(*value);
  } else {
    w.Null();
  }
}

void WriteBool(json::AsciiWriter& w, std::string_view name, std::optional<bool> value) {
  w.Name(name);
  if (value) {
    w.Bool(*value);
  } else {
    w.Null();
  }
}

void WriteInt64(json::AsciiWriter& w, std::string_view name, std::optional<int64_t> value) {
  w.Name(name);
  if (value) {
    w.Int64(*value);
  } else {
    w.Null();
  }
}

void WriteTime(json::AsciiWriter& w, std::string_view name, std::optional<UtcTime> value) {
  w.Name(name);
  if (value) {
    w.String(value->FormatIsoTrimmed());
  } else {
    w.Null();
  }
}

}  // namespace

std::string EnumName(ResetStatus status) {
  switch (status) {
    case ResetStatus::NotStarted: return "NotStarted";
    case ResetStatus::Completed: return "Completed";
    case ResetStatus::CompletedWithErrors: return "CompletedWithErrors";
    case ResetStatus::NoOrder: return "NoOrder";
    case ResetStatus::VolumeNotAvailable: return "VolumeNotAvailable";
  }
  return std::to_string(static_cast<int32_t>(status));
}

std::string ResetResultJson(const ResetResult& result) {
  json::AsciiWriter w;
  w.StartObject();
  WriteText(w, "jobId", result.JobId);
  WriteTime(w, "startedUtc", result.StartedUtc);
  WriteTime(w, "endedUtc", result.EndedUtc);
  w.Name("status");
  w.String(EnumName(result.Status));
  WriteText(w, "volume", result.Volume);
  WriteText(w, "fileSystem", result.FileSystem);
  WriteText(w, "method", result.Method);
  WriteText(w, "targetKind", result.TargetKind);
  WriteText(w, "runFolder", result.RunFolder);
  WriteBool(w, "oldWindowsRemoved", result.OldWindowsRemoved);
  WriteInt64(w, "volumeSizeBytes", result.VolumeSizeBytes);
  WriteText(w, "recordFile", result.RecordFile);
  WriteInt64(w, "freeSpaceBytes", result.FreeSpaceBytes);
  WriteInt64(w, "fileSystemRecordBytes", result.FileSystemRecordBytes);
  WriteBool(w, "deleteNotificationOn", result.DeleteNotificationOn);
  WriteInt64(w, "fileLevelTrimBytes", result.FileLevelTrimBytes);
  w.Name("errors");
  w.StartArray();
  for (const std::string& error : result.Errors) w.String(error);
  w.EndArray();
  w.EndObject();
  return w.Text();
}

}  // namespace tmnv
