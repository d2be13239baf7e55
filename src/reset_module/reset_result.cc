/*
 * Turns a ResetResult into the text of the result file. The Value overloads pick the JSON form by
 * member type, Member writes a name and then its value, and ResetResultJson walks the members in
 * the header's order, so an absent optional becomes null rather than a missing member.
 */
#include "reset_module/reset_result.h"

#include "json/ascii_writer.h"

namespace tmnv {
namespace {

void Value(json::AsciiWriter& w, const std::string& text) { w.String(text); }
void Value(json::AsciiWriter& w, bool value) { w.Bool(value); }
void Value(json::AsciiWriter& w, int64_t value) { w.Int64(value); }
// A time goes out as trimmed ISO text, and a status as its member name through EnumName.
void Value(json::AsciiWriter& w, UtcTime time) { w.String(time.FormatIsoTrimmed()); }
void Value(json::AsciiWriter& w, ResetStatus status) { w.String(EnumName(status)); }

// When an optional is set, its inner value goes through the matching overload; when it is empty,
// JSON null is written, so the member is still present.
template <typename T>
void Value(json::AsciiWriter& w, const std::optional<T>& value) {
  if (value) {
    Value(w, *value);
  } else {
    w.Null();
  }
}

template <typename T>
void Member(json::AsciiWriter& w, std::string_view name, const T& value) {
  w.Name(name);
  Value(w, value);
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
  // Reached only for a value outside the enumeration: a status holding 7, for example, is written
  // as the text "7".
  return std::to_string(static_cast<int32_t>(status));
}

std::string ResetResultJson(const ResetResult& result) {
  json::AsciiWriter w;
  w.StartObject();
  Member(w, "jobId", result.JobId);
  Member(w, "startedUtc", result.StartedUtc);
  Member(w, "endedUtc", result.EndedUtc);
  Member(w, "status", result.Status);
  Member(w, "volume", result.Volume);
  Member(w, "fileSystem", result.FileSystem);
  Member(w, "method", result.Method);
  Member(w, "targetKind", result.TargetKind);
  Member(w, "runFolder", result.RunFolder);
  Member(w, "oldWindowsRemoved", result.OldWindowsRemoved);
  Member(w, "volumeSizeBytes", result.VolumeSizeBytes);
  Member(w, "recordFile", result.RecordFile);
  Member(w, "freeSpaceBytes", result.FreeSpaceBytes);
  Member(w, "fileSystemRecordBytes", result.FileSystemRecordBytes);
  Member(w, "deleteNotificationOn", result.DeleteNotificationOn);
  Member(w, "fileLevelTrimBytes", result.FileLevelTrimBytes);
  w.Name("errors");
  w.StartArray();
  for (const std::string& error : result.Errors) w.String(error);
  w.EndArray();
  w.EndObject();
  return w.Text();
}

}  // namespace tmnv
