/*
 * Creates a fresh folder under /tmp and removes its whole tree on destruction. Also sets or
 * removes an environment variable for a scope and restores the earlier state afterwards.
 */
#include "support/temp_folder.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tmnv::testing {
namespace {

int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DP) {
    ::rmdir(path);
  } else {
    ::unlink(path);
  }
  return 0;
}

}  // namespace

TempFolder::TempFolder() {
  char pattern[] = "/tmp/tmnv-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  ::chmod(pattern, 0755);
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // Entries made read-only by a test are removable all the same: write bits do not guard
  // unlink, and the folders are restored to 0755 first.
  ::nftw(
      path_.c_str(),
      [](const char* path, const struct stat* st, int type, struct FTW*) {
        // This first, pre-order pass gives the owner access to each folder before it is read, so
        // the second, depth-first pass can list and empty it. Failures are ignored and the walk
        // goes on.
        if (type == FTW_D) ::chmod(path, (st->st_mode & 07777) | 0700);
        return 0;
      },
      16, FTW_PHYS | FTW_MOUNT);
  ::nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

std::string TempFolder::operator/(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied, since setenv may invalidate the pointer getenv returned.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace tmnv::testing
