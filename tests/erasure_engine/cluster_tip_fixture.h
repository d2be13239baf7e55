#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine_fixture.h"
#include "erasure_engine/cluster_tip_wiper.h"
#include "support/fake_tip_streams.h"

namespace tmnv::testing {

// The cluster-tip wiper on in-memory files: the fake file system holds the folders and the
// entries' attributes, the fake streams hold the data, and the engine fixture the log and the
// event recorder.
class ClusterTipTest : public EngineTest {
 protected:
  using Stream = FakeTipStreams::Stream;
  using TipOp = FakeTipStreams::Op;
  using SkipReason = ClusterTipWiper::ClusterTipSkipReason;

  ClusterTipTest()
      : streams_(std::make_unique<FakeTipStreams>(Platform().files)),
        scope_(std::make_unique<platform::ScopedPlatform>(
            platform::Platform{.tip_streams = streams_.get()})) {
    Platform().files.AddRoot("C:\\");
  }
  ~ClusterTipTest() override {
    scope_.reset();
    streams_.reset();
  }

  // A file with its main stream; the entry gets `entry_attributes`.
  Stream& AddFile(std::string_view path, std::string_view content, int64_t allocation,
                  uint32_t entry_attributes = platform::attr::kArchive) {
    Platform().files.AddFile(path, {}, entry_attributes);
    return streams_->AddStream(path, "", content, allocation);
  }

  // Two passes with fixed bytes, easy to find in the writes.
  static FillMethodList TwoPasses() {
    FillMethodList passes;
    passes.push_back(std::make_unique<FillChar>(uint8_t{0x11}));
    passes.push_back(std::make_unique<FillChar>(uint8_t{0x22}));
    return passes;
  }

  bool Wipe(const std::string& root = "C:\\") {
    return wiper_.WipeClusterTips(root, TwoPasses(), Recorder());
  }

  // Calls of the fake streams that start with `prefix`.
  std::vector<std::string> CallsStartingWith(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& call : streams_->Calls()) {
      if (call.rfind(prefix, 0) == 0) out.push_back(call);
    }
    return out;
  }

  bool JournalFileLeft() {
    for (const std::string& path : Platform().files.AllPaths()) {
      if (path.find(".tmnv_tips_") != std::string::npos && Platform().files.Exists(path)) {
        return true;
      }
    }
    return false;
  }

  FakeTipStreams& Streams() { return *streams_; }

  ClusterTipWiper wiper_;

 private:
  std::unique_ptr<FakeTipStreams> streams_;
  std::unique_ptr<platform::ScopedPlatform> scope_;
};

}  // namespace tmnv::testing
