/*
 * Checks how the Linux errno mapping turns an errno into a Windows error code and failure kind,
 * how it tells a missing file from a missing folder by looking at the disk, and what text and
 * exception a failure carries.
 */
#include "platform/linux/errno_map.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "support/temp_folder.h"

namespace tmnv::platform::linux_impl {
namespace {

// One row of the table: the errno given, the Windows code expected from it, and the kind of
// failure it should yield.
struct ErrnoCase {
  int err;
  uint32_t code;
  FailureKind kind;
};

TEST(ErrnoMapTest, EveryErrnoGivesTheWindowsCodeAndKind) {
  const ErrnoCase cases[] = {
      {ENOENT, 2, FailureKind::kFileNotFound}, {ENOTDIR, 3, FailureKind::kDirectoryNotFound},
      {EACCES, 5, FailureKind::kAccessDenied}, {EPERM, 5, FailureKind::kAccessDenied},
      {EISDIR, 5, FailureKind::kAccessDenied}, {ENOSPC, 112, FailureKind::kIo},
      {EDQUOT, 112, FailureKind::kIo},         {EBUSY, 32, FailureKind::kIo},
      {ETXTBSY, 32, FailureKind::kIo},         {EEXIST, 80, FailureKind::kIo},
      {ENOTEMPTY, 145, FailureKind::kIo},      {EROFS, 19, FailureKind::kIo},
      {EIO, 1117, FailureKind::kIo},           {ENAMETOOLONG, 206, FailureKind::kPathTooLong},
      {EFBIG, 223, FailureKind::kIo},          {EOPNOTSUPP, 50, FailureKind::kIo},
      {ENOTSUP, 50, FailureKind::kIo},         {EINVAL, 87, FailureKind::kIo},
      {ENXIO, 21, FailureKind::kIo},           {ENODEV, 21, FailureKind::kIo},
      {ENOMEM, 8, FailureKind::kIo},           {EMFILE, 4, FailureKind::kIo},
      {ENFILE, 4, FailureKind::kIo},           {ELOOP, 1920, FailureKind::kIo},
      {EXDEV, 31, FailureKind::kIo},           {EAGAIN, 31, FailureKind::kIo},
  };
  for (const ErrnoCase& c : cases) {
    // Labels any failing expectation with the errno of the row being checked.
    SCOPED_TRACE(c.err);
    EXPECT_EQ(Win32CodeForErrno(c.err), c.code);
    const Failure failure = FailureFromErrno(c.err, "open", "C:\\x");
    EXPECT_EQ(failure.Kind(), c.kind);
    // The HRESULT wraps the Windows code under 0x80070000, so ENOSPC's 112 (0x70) gives
    // 0x80070070.
    EXPECT_EQ(failure.HResult(), 0x80070000u | c.code);
    EXPECT_EQ(failure.Win32Code(), c.code);
    // Only input/output and access-denied failures: the steps above catch nothing else.
    EXPECT_TRUE(failure.Is(FailureKind::kIo) || failure.Is(FailureKind::kAccessDenied));
  }
}

TEST(ErrnoMapTest, MissingEntryIsPathNotFoundWhenItsFolderIsMissing) {
  testing::TempFolder temp;
  ::mkdir((temp / "present").c_str(), 0755);
  // With a real path, ENOENT is checked against the disk: this folder exists, so the code stays 2,
  // file not found; on the next line the folder is absent, giving 3, path not found.
  EXPECT_EQ(Win32CodeForErrno(ENOENT, temp / "present/file"), 2u);
  EXPECT_EQ(Win32CodeForErrno(ENOENT, temp / "absent/file"), 3u);
  EXPECT_EQ(FailureFromErrno(ENOENT, "open", temp / "absent/file").Kind(),
            FailureKind::kDirectoryNotFound);
}

TEST(ErrnoMapTest, MessageNamesTheOperationAndThePath) {
  const Failure failure = FailureFromErrno(ENOSPC, "write", "C:\\fill.tmp");
  EXPECT_EQ(failure.Message(), "There is not enough space on the disk. (write, C:\\fill.tmp)");
  // ThrowLastError raises the Failure instead of returning it.
  EXPECT_THROW(ThrowLastError(EACCES, "open", "C:\\x"), Failure);
}

}  // namespace
}  // namespace tmnv::platform::linux_impl
