#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tmnv {

// What a run of the engine that was cut off (power loss, a killed process) leaves in a volume
// root: fill files, and the record phase's folder with its record files. Nothing else ever
// removes them, and fill files keep the volume full. Their names carry new GUIDs and are
// matched exactly, so that nothing of anybody else's is touched.
class LeftoverSweep {
 public:
  LeftoverSweep() = delete;

  // ".tmnv_" + 32 lower-case hexadecimal digits + "_" + 32 more + ".tmp".
  static bool IsFillFileName(std::string_view name);
  // ".tmnv_fsrecords_" + 32 lower-case hexadecimal digits.
  static bool IsRecordFolderName(std::string_view name);
  // A record file: ".tmnv_mft_" + 32 lower-case hexadecimal digits + "_" + the index in decimal
  // + ".tmp", or the short form, the index as at least eight upper-case hexadecimal digits +
  // ".TNV". Indexes are written without leading zeros beyond these forms.
  static bool IsRecordFileName(std::string_view name);

  struct Outcome {
    int32_t fill_files = 0;      // removed from the root
    int32_t record_folders = 0;  // removed with their record files
    int32_t record_files = 0;    // removed inside those folders
    int32_t not_removed = 0;     // entries whose deletion failed; each has its ERROR line
    int32_t Removed() const { return fill_files + record_folders; }
  };

  // Removes the leftovers from the root and writes one WARN line with their number when there
  // were any. Only entries of the root itself are looked at, and a record folder's own entries
  // when it is removed. A link is removed itself and never followed, whatever it is named. A
  // folder named like a fill file, a file named like a record folder, and a record folder that
  // holds a folder or a name the record phase does not make are left as they are (the last
  // with a WARN line). A deletion that fails gives an ERROR line with the failure and counts
  // in `not_removed`; a root that cannot be listed gives a WARN line and nothing is removed.
  // A fill file or record folder that another run holds (it is still at work) is passed over
  // with a DEBUG line.
  // Input/output and access-denied failures are handled so; any other kind is raised.
  static Outcome Sweep(const std::string& root);
};

}  // namespace tmnv
