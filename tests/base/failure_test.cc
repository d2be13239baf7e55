/*
 * Checks the Failure type: which kinds fall inside a family, how Windows error codes map to kinds
 * and HRESULTs, how a Windows code is recovered from any failure, and how CurrentFailure turns a
 * caught exception of any type into a Failure. Each test walks a table, and SCOPED_TRACE names the
 * case that broke.
 */
#include "base/failure.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tmnv {
namespace {

TEST(FailureTest, FamiliesIncludeTheirNarrowerKinds) {
  struct Case {
    FailureKind kind;
    FailureKind family;
    // The expected result of Failure::Is for that kind and family.
    bool is;
  };
  // Is only goes from a narrow kind up to its family or to the kind itself, never back down.
  // Neighbouring kinds stay outside a family: access denied and Windows error are not I/O, and bad
  // JSON is not bad data.
  const Case cases[] = {
      {FailureKind::kFileNotFound, FailureKind::kIo, true},
      {FailureKind::kDirectoryNotFound, FailureKind::kIo, true},
      {FailureKind::kDriveNotFound, FailureKind::kIo, true},
      {FailureKind::kPathTooLong, FailureKind::kIo, true},
      {FailureKind::kIo, FailureKind::kIo, true},
      {FailureKind::kIo, FailureKind::kFileNotFound, false},
      {FailureKind::kAccessDenied, FailureKind::kIo, false},
      {FailureKind::kArgumentMissing, FailureKind::kArgument, true},
      {FailureKind::kArgumentOutOfRange, FailureKind::kArgument, true},
      {FailureKind::kArgument, FailureKind::kArgumentMissing, false},
      {FailureKind::kBadJson, FailureKind::kBadData, false},
      {FailureKind::kWindowsError, FailureKind::kIo, false},
      {FailureKind::kSecurity, FailureKind::kAccessDenied, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << KindName(c.kind) << " in " << KindName(c.family));
    EXPECT_EQ(Failure(c.kind, "m").Is(c.family), c.is);
  }
}

TEST(FailureTest, WindowsCodesGiveKindAndHResult) {
  // The low 16 bits of the code are kept. For example, 0x12345 keeps 0x2345 and yields 0x80072345.
  EXPECT_EQ(HResultFromWin32(5), 0x80070005u);
  EXPECT_EQ(HResultFromWin32(112), 0x80070070u);
  EXPECT_EQ(HResultFromWin32(0x12345), 0x80072345u);

  struct Case {
    uint32_t code;
    FailureKind kind;
  };
  const Case cases[] = {
      {win32::kFileNotFound, FailureKind::kFileNotFound},
      {win32::kPathNotFound, FailureKind::kDirectoryNotFound},
      {win32::kAccessDenied, FailureKind::kAccessDenied},
      {win32::kInvalidDrive, FailureKind::kDriveNotFound},
      {win32::kFilenameExcedRange, FailureKind::kPathTooLong},
      {win32::kDiskFull, FailureKind::kIo},
      {win32::kSharingViolation, FailureKind::kIo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Disk full and sharing violation have no narrower kind and map to plain kIo. They still keep
    // their own code and HRESULT.
    const Failure f = FailureFromWin32(c.code, "text");
    EXPECT_EQ(f.Kind(), c.kind);
    EXPECT_EQ(f.HResult(), HResultFromWin32(c.code));
    EXPECT_EQ(f.Win32Code(), c.code);
    EXPECT_EQ(f.Message(), "text");
  }
  // A failure without a Windows error behind it carries no code.
  EXPECT_EQ(Failure(FailureKind::kIo, "m").HResult(), 0x80131620u);
  EXPECT_EQ(Failure(FailureKind::kIo, "m").Win32Code(), 0u);
  // Each kind has its own default HRESULT when none is given.
  EXPECT_EQ(Failure(FailureKind::kBadJson, "m").HResult(), 0x80131500u);
  EXPECT_EQ(Failure(FailureKind::kArgumentMissing, "m").HResult(), 0x80004003u);
}

TEST(FailureTest, WindowsCodeOfEveryKindOfFailure) {
  // Win32Code is derived in order. An explicit Windows-error code wins. The access-denied and
  // file-not-found kinds give 5 and 2 even without a Windows HRESULT. An HRESULT of the 0x8007
  // form gives its low bits, so 0x80070070 gives 112 and 0x80070020 gives 32. Any other failure
  // gives 0.
  const std::vector<std::pair<std::shared_ptr<const Failure>, uint32_t>> cases = {
      {std::make_shared<WindowsErrorFailure>(1117), 1117},
      {std::make_shared<Failure>(FailureKind::kAccessDenied, "denied", 0x80131620u), 5},
      {std::make_shared<Failure>(FailureKind::kIo, "full", 0x80070070u), 112},
      {std::make_shared<Failure>(FailureKind::kIo, "in use", 0x80070020u), 32},
      {std::make_shared<Failure>(FailureKind::kFileNotFound, "gone"), 2},
      {std::make_shared<Failure>(FailureKind::kIo, "own"), 0},
      {std::make_shared<Failure>(FailureKind::kArgumentOutOfRange, "range"), 0},
      // The rules apply in order: a plain argument failure carries 0x80070057.
      {std::make_shared<Failure>(FailureKind::kArgument, "argument"), 87},
      // A Windows-error kind without its code falls through to its HRESULT 0x80004005.
      {std::make_shared<Failure>(FailureKind::kWindowsError, "no code", 0x80004005u), 0},
  };
  for (const auto& [failure, code] : cases) {
    EXPECT_EQ(failure->Win32Code(), code) << failure->Message();
  }
}

TEST(FailureTest, WindowsErrorKeepsItsCodeThroughCurrentFailure) {
  try {
    // Thrown as the derived type and caught with catch (...). CurrentFailure must recover the code
    // from the exception in flight.
    throw WindowsErrorFailure(win32::kLogonFailure);
  } catch (...) {
    const Failure f = CurrentFailure();
    EXPECT_EQ(f.Kind(), FailureKind::kWindowsError);
    EXPECT_EQ(f.HResult(), 0x80004005u);
    EXPECT_EQ(f.Win32Code(), win32::kLogonFailure);
    // The message here was not passed in. It is the text of the Windows code.
    EXPECT_EQ(f.Message(), "The user name or password is incorrect.");
  }
}

TEST(FailureTest, CurrentFailureTurnsEveryExceptionIntoAFailure) {
  struct Case {
    // Each lambda captures nothing, so it converts to this plain function pointer.
    void (*raise)();
    FailureKind kind;
    const char* message;
    uint32_t hresult;
  };
  // A Failure keeps its kind and message. std::bad_alloc becomes Out of memory, another
  // std::exception keeps its what() text, and a thrown value that is no exception becomes Unknown
  // failure.
  const Case cases[] = {
      {[] { throw Failure(FailureKind::kSecurity, "refused"); }, FailureKind::kSecurity, "refused",
       0x8013150Au},
      {[] { throw std::bad_alloc(); }, FailureKind::kOther, "Out of memory", 0x8007000Eu},
      {[] { throw std::runtime_error("broken"); }, FailureKind::kOther, "broken", 0x80131500u},
      {[] { throw 42; }, FailureKind::kOther, "Unknown failure", 0x80131500u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.raise();
    } catch (...) {
      const Failure f = CurrentFailure();
      EXPECT_EQ(f.Kind(), c.kind);
      EXPECT_EQ(f.Message(), c.message);
      EXPECT_EQ(f.HResult(), c.hresult);
      // CurrentFailureIs reads the same exception in flight and is true only for the security
      // case.
      EXPECT_EQ(CurrentFailureIs(FailureKind::kSecurity), c.kind == FailureKind::kSecurity);
    }
  }
}

}  // namespace
}  // namespace tmnv
