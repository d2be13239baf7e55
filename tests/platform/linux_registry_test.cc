/*
 * Tests the Linux registry, which the TMNV_REGISTRY variable points at a folder tree where keys
 * are folders and values are files whose suffix (.sz, .dword) gives their type. The fixture builds
 * such a tree in a temporary folder. The tests then open keys through LinuxRegistry with
 * backslashed, case-blind paths and check typed reads, write access, NUL-holding names (Win32 code
 * 123) and unreadable folders, which are checked in a forked child without root privileges.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "base/failure.h"
#include "platform/linux/linux_parts.h"
#include "platform/registry.h"
#include "support/temp_folder.h"

namespace tmnv::platform {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;

class LinuxRegistryTest : public ::testing::Test {
 protected:
  // registry_env_ is declared after temp_, so the folder already exists when its Path() is read
  // here; reordering the fields would break that.
  LinuxRegistryTest() : registry_env_("TMNV_REGISTRY", temp_.Path()) {
    MakeKey("SOFTWARE/Microsoft/RecoveryEnvironment");
    WriteValue("SOFTWARE/Microsoft/RecoveryEnvironment/TargetOS.sz", "D:\\Windows");
    MakeKey("SYSTEM/CurrentControlSet/Control/FileSystem");
    WriteValue("SYSTEM/CurrentControlSet/Control/FileSystem/DisableDeleteNotification.dword",
               "1\n");
    // "12x" is no number, so reading Broken as a dword gives nullopt rather than 12.
    WriteValue("SYSTEM/CurrentControlSet/Control/FileSystem/Broken.dword", "12x");
  }

  void MakeKey(const std::string& relative) {
    std::string path = temp_.Path();
    // Each step makes one more folder of the path; mkdir results are ignored, so existing folders
    // are fine. For "A/B": pos 0 gives end 1 and makes A, pos 2 gives end 3 and makes A/B, and pos
    // 4 ends the loop.
    for (size_t pos = 0; pos <= relative.size();) {
      size_t end = relative.find('/', pos);
      if (end == std::string::npos) end = relative.size();
      path += "/" + relative.substr(pos, end - pos);
      ::mkdir(path.c_str(), 0755);
      pos = end + 1;
    }
  }

  void WriteValue(const std::string& relative, const std::string& content) {
    // The key folder must already exist, which is why the constructor calls MakeKey first.
    std::ofstream(temp_ / relative) << content;
  }

  Registry& reg_ = *linux_impl::LinuxRegistry();
  TempFolder temp_;
  ScopedEnv registry_env_;
};

TEST_F(LinuxRegistryTest, ReadsKeysAndValuesWithoutRegardToCase) {
  std::unique_ptr<RegistryKey> key =
      reg_.OpenLocalMachineKey("software\\MICROSOFT\\RecoveryEnvironment", kKeyRead);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->GetString("TargetOS"), "D:\\Windows");
  EXPECT_EQ(key->GetString("targetos"), "D:\\Windows");
  // The value's type comes from its file suffix, so asking for the other type finds nothing.
  EXPECT_EQ(key->GetDword("TargetOS"), std::nullopt);  // another type
  EXPECT_EQ(key->GetString("Missing"), std::nullopt);

  key = reg_.OpenLocalMachineKey("SYSTEM\\CurrentControlSet\\Control\\FileSystem", kKeyRead);
  ASSERT_NE(key, nullptr);
  // The trailing newline in "1\n" still reads as 1.
  EXPECT_EQ(key->GetDword("DisableDeleteNotification"), 1u);
  EXPECT_EQ(key->GetString("DisableDeleteNotification"), std::nullopt);
  EXPECT_EQ(key->GetDword("Broken"), std::nullopt);  // no number: no REG_DWORD value
}

TEST_F(LinuxRegistryTest, MissingKeysAndAMissingRegistryGiveNone) {
  EXPECT_EQ(reg_.OpenLocalMachineKey("SYSTEM\\CurrentControlSet\\Control\\MiniNT", kKeyRead),
            nullptr);
  // A value file is no key.
  EXPECT_EQ(
      reg_.OpenLocalMachineKey("SOFTWARE\\Microsoft\\RecoveryEnvironment\\TargetOS.sz", kKeyRead),
      nullptr);
  // With the variable unset there is no registry, and opening a key gives nullptr rather than
  // throwing.
  ScopedEnv none("TMNV_REGISTRY", std::nullopt);
  EXPECT_EQ(reg_.OpenLocalMachineKey("SOFTWARE\\Microsoft\\RecoveryEnvironment", kKeyRead),
            nullptr);
}

TEST_F(LinuxRegistryTest, SetDwordNeedsWriteAccessAndReplacesTheValue) {
  const std::string path = "SYSTEM\\CurrentControlSet\\Control\\FileSystem";
  std::unique_ptr<RegistryKey> read_only = reg_.OpenLocalMachineKey(path, kKeyRead);
  try {
    read_only->SetDword("DisableDeleteNotification", 0);
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Kind(), FailureKind::kAccessDenied);
  }
  std::unique_ptr<RegistryKey> writable = reg_.OpenLocalMachineKey(path, kKeyReadWrite);
  // The lowercase name matches the existing file, so its value is replaced and no second value is
  // added.
  writable->SetDword("disabledeletenotification", 0);
  writable->SetDword("NewValue", 4294967295u);
  EXPECT_EQ(writable->GetDword("DisableDeleteNotification"), 0u);
  // The read-only key sees a value written through another key, so reads go to the files each
  // time.
  EXPECT_EQ(read_only->GetDword("NewValue"), 4294967295u);
  std::ifstream file(temp_ / "SYSTEM/CurrentControlSet/Control/FileSystem/NewValue.dword");
  std::string text;
  file >> text;
  EXPECT_EQ(text, "4294967295");
}

// A key or value name that holds U+0000 is an invalid name: never cut short at the NUL (which
// would name the key or value before it), and a value name with a slash never leads into
// another key's folder.
TEST_F(LinuxRegistryTest, NamesHoldingNulAreInvalid) {
  using namespace std::string_literals;
  // A call that throws nothing gives 0, so each comparison with 123 also fails when no failure is
  // raised.
  const auto code_of = [](const std::function<void()>& call) -> uint32_t {
    try {
      call();
    } catch (const Failure& failure) {
      EXPECT_TRUE(failure.Is(FailureKind::kIo));
      return failure.Win32Code();
    }
    return 0;
  };
  EXPECT_EQ(code_of([&] {
              reg_.OpenLocalMachineKey("SOFTWARE\\Microsoft\\RecoveryEnvironment\0x"s, kKeyRead);
            }),
            123u);
  const std::string path = "SYSTEM\\CurrentControlSet\\Control\\FileSystem";
  std::unique_ptr<RegistryKey> key = reg_.OpenLocalMachineKey(path, kKeyReadWrite);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(code_of([&] { key->GetDword("DisableDeleteNotification\0x"s); }), 123u);
  EXPECT_EQ(code_of([&] { key->GetString("x\0"s); }), 123u);
  EXPECT_EQ(code_of([&] { key->SetDword("DisableDeleteNotification\0x"s, 0); }), 123u);
  EXPECT_EQ(code_of([&] { key->SetDword("../../Escaped", 0); }), 123u);
  // The refused writes left the stored value as it was.
  EXPECT_EQ(key->GetDword("DisableDeleteNotification"), 1u);
  EXPECT_FALSE(std::ifstream(temp_ / "SYSTEM/CurrentControlSet/Escaped.dword").good());
}

// Root reads every folder whatever its mode, so the refusal is checked in a child that gave up
// its privileges.
TEST_F(LinuxRegistryTest, KeyThatCannotBeReadIsASecurityFailure) {
  ::chmod((temp_ / "SOFTWARE/Microsoft/RecoveryEnvironment").c_str(), 0);
  ::chmod((temp_ / "SYSTEM/CurrentControlSet/Control/FileSystem").c_str(), 0555);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Groups go first, then the group id, then the user id, because a process that has given up
    // its user id can no longer change the others. Exit 10 marks a drop that failed.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
         ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(10);
    }
    auto refused = [](const char* key, uint32_t access) {
      try {
        linux_impl::LinuxRegistry()->OpenLocalMachineKey(key, access);
      } catch (const Failure& failure) {
        return failure.Kind() == FailureKind::kSecurity;
      }
      return false;
    };
    // Each failed check exits with its own code, so the parent's status shows which one it was.
    // Mode 0 refuses a read, and 0555 allows a read but refuses write access.
    if (!refused("SOFTWARE\\Microsoft\\RecoveryEnvironment", kKeyRead)) ::_exit(1);
    if (!refused("SYSTEM\\CurrentControlSet\\Control\\FileSystem", kKeyReadWrite)) ::_exit(2);
    if (refused("SYSTEM\\CurrentControlSet\\Control\\FileSystem", kKeyRead)) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  // Only the parent reaches this point, since the child always leaves through _exit.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tmnv::platform
