#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "erasure_engine/free_space_wiper.h"
#include "module_log/module_log.h"
#include "support/fake_platform.h"
#include "support/fake_volumes.h"

namespace tmnv::testing {

// One line of the module log, split into its level and text.
struct LogLine {
  std::string level;
  std::string text;
};

// The engine on an in-memory volume with the fake platform, an installed module log and a
// recorder for progress events.
class EngineTest : public ::testing::Test {
 protected:
  using Step = EraseProgressData::ProcessingStep;
  using Phase = EraseProgressData::FreeSpacePhase;
  using Op = FakeVolumes::Op;

  static constexpr int64_t kMiB = 1 << 20;

  EngineTest() { UseVolume(FakeVolumes::Config{}); }
  ~EngineTest() override { Internals::SetLog(nullptr); }

  // Replaces the volume (and the platform that holds it).
  void UseVolume(const FakeVolumes::Config& config) {
    platform_.reset();
    volumes_ = std::make_unique<FakeVolumes>(config);
    platform_ = std::make_unique<FakePlatform>(platform::Platform{.volumes = volumes_.get()});
    Internals::SetLog(nullptr);
    log_ = std::make_unique<ModuleLog>();
    Internals::SetLog(log_.get());
  }

  FakeVolumes& Volume() { return *volumes_; }
  const FakeVolumes& Volume() const { return *volumes_; }
  FakePlatform& Platform() { return *platform_; }

  // A region of the whole fake volume as the erasure step would fill it.
  Eal::RegionProperty Region() {
    Eal::RegionProperty region;
    region.DeviceName = "C:\\";
    region.FileSystemName = volumes_->Settings().file_system;
    region.TotalBytes = volumes_->TotalBytes();
    region.AvailableBytes = volumes_->FreeBytes();
    return region;
  }

  // The callback that records every event and answers with `answer` (true when unset).
  EraseProgressCallback Recorder() {
    return [this](const EraseProgressData& event) {
      events_.push_back(event);
      return answer ? answer(event) : true;
    };
  }

  std::vector<LogLine> Lines() const {
    std::vector<LogLine> lines;
    for (const std::string& line : log_->Lines()) {
      // "yyyy-MM-dd HH:mm:ssZ LEVEL text": 20 characters of time, a blank, five of level.
      std::string level = line.substr(21, 5);
      while (!level.empty() && level.back() == ' ') level.pop_back();
      lines.push_back({level, line.size() > 27 ? line.substr(27) : std::string()});
    }
    return lines;
  }

  std::vector<std::string> LinesAt(const std::string& level) const {
    std::vector<std::string> texts;
    for (const LogLine& line : Lines()) {
      if (line.level == level) texts.push_back(line.text);
    }
    return texts;
  }

  // The events as "Step/Phase" with ":E<code>" for an error event, for sequence checks.
  std::vector<std::string> Sequence() const {
    std::vector<std::string> out;
    for (const EraseProgressData& e : events_) {
      std::string s = EnumName(e.ProcessStep) + "/" + EnumName(e.Phase);
      if (e.IsError) s += ":E" + std::to_string(e.Win32Error);
      if (!out.empty() && out.back() == s && e.ProcessStep == Step::Progress && !e.IsError) {
        continue;  // repeated progress counts once
      }
      out.push_back(s);
    }
    return out;
  }

  std::vector<EraseProgressData> EventsOf(Step step, Phase phase) const {
    std::vector<EraseProgressData> out;
    for (const EraseProgressData& e : events_) {
      if (e.ProcessStep == step && e.Phase == phase) out.push_back(e);
    }
    return out;
  }

  // Fill files still on the volume.
  int LeftoverFillFiles() const {
    int n = 0;
    for (const std::string& path : volumes_->FilePaths()) {
      if (path.find(".tmnv_") != std::string::npos) ++n;
    }
    return n;
  }

  std::function<bool(const EraseProgressData&)> answer;
  std::vector<EraseProgressData> events_;

 private:
  std::unique_ptr<FakeVolumes> volumes_;
  std::unique_ptr<FakePlatform> platform_;
  std::unique_ptr<ModuleLog> log_;
};

}  // namespace tmnv::testing
