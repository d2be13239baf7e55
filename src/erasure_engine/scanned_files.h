#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders.h"

namespace tmnv {

// The paths of the files a scan found, in the order found. A volume holds hundreds of
// thousands of files in far fewer folders, and a scan finds each folder's files one after
// another: the list keeps each such folder's path once and, per file, only its name, so that it
// grows by little more than the names. Iterating gives each file's full path (the folder's path
// joined with the name); the iterator also gives the identity the file had when listed, which
// the wipe checks the file it opens against.
class ScannedFiles {
 public:
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string;

    std::string operator*() const;
    const platform::EntryIdentity& Identity() const { return files_->identities_[index_]; }
    const_iterator& operator++();
    bool operator==(const const_iterator& other) const { return offset_ == other.offset_; }

   private:
    friend class ScannedFiles;
    const_iterator(const ScannedFiles* files, size_t run, size_t offset, size_t index)
        : files_(files), run_(run), offset_(offset), index_(index) {}
    const ScannedFiles* files_;
    size_t run_;     // the folder of the file at offset_
    size_t offset_;  // where the file's name begins in names_
    size_t index_;   // the file's place in the list
  };
  using value_type = std::string;

  // Appends the file `name` of `folder` with the identity its listing gave; an empty name
  // appends the folder itself (for its named streams), given back as the folder's path. A name
  // never holds U+0000 (a listing marks names it cannot give with it; those are never
  // appended): such a name is refused.
  void Add(std::string_view folder, std::string_view name, const platform::EntryIdentity& identity);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const_iterator begin() const { return const_iterator(this, 0, 0, 0); }
  const_iterator end() const {
    return const_iterator(this, runs_.size(), names_.size(), count_);
  }

 private:
  // Files of one folder that were appended one after another.
  struct Run {
    std::string folder;
    size_t names_end;  // where the names of the run's files end in names_
  };
  std::vector<Run> runs_;
  std::string names_;  // every name followed by U+0000
  std::vector<platform::EntryIdentity> identities_;  // one per file, in the order added
  size_t count_ = 0;
};

}  // namespace tmnv
