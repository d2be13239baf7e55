/*
 * Add appends each name, ended by U+0000, to one shared buffer, and starts a new run when the
 * folder differs from the last one. The iterator walks the buffer name by name, moves to the next
 * run where a run's names end, and joins folder and name on each dereference.
 */
#include "erasure_engine/scanned_files.h"

#include "base/failure.h"
#include "base/win_path.h"

namespace tmnv {

void ScannedFiles::Add(std::string_view folder, std::string_view name,
                       const platform::EntryIdentity& identity) {
  if (name.find('\0') != std::string_view::npos) {
    throw Failure(FailureKind::kArgument, "A file name cannot hold U+0000. (Parameter 'name')");
  }
  // A folder met again after another one gets a new run, and its path is stored again.
  if (runs_.empty() || runs_.back().folder != folder) {
    runs_.push_back(Run{std::string(folder), names_.size()});
  }
  names_.append(name);
  names_.push_back('\0');
  runs_.back().names_end = names_.size();
  identities_.push_back(identity);
  ++count_;
}

std::string ScannedFiles::const_iterator::operator*() const {
  const std::string_view name(files_->names_.data() + offset_);
  const std::string& folder = files_->runs_[run_].folder;
  return name.empty() ? folder : PathJoin(folder, name);
}

ScannedFiles::const_iterator& ScannedFiles::const_iterator::operator++() {
  offset_ += std::string_view(files_->names_.data() + offset_).size() + 1;
  if (offset_ == files_->runs_[run_].names_end) ++run_;
  ++index_;
  return *this;
}

}  // namespace tmnv
