#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace tmnv::platform::linux_impl {

// Unbuffered reads and writes must start, end and sit in memory on this boundary. 4 KiB covers
// every logical block size the erased volumes use.
inline constexpr size_t kDirectAlignment = 4096;

// Owns one block of memory aligned for unbuffered transfers and frees it on every way out.
// Not copyable; moving hands the block on. An empty one owns nothing.
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  explicit AlignedBuffer(size_t size)
      : data_(static_cast<uint8_t*>(::operator new[](size, std::align_val_t{kDirectAlignment}))),
        size_(size) {}
  AlignedBuffer(AlignedBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  AlignedBuffer& operator=(AlignedBuffer&& other) noexcept {
    if (this != &other) {
      Free();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  ~AlignedBuffer() { Free(); }

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return data_ == nullptr; }

 private:
  void Free() {
    if (data_ != nullptr) ::operator delete[](data_, std::align_val_t{kDirectAlignment});
  }

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tmnv::platform::linux_impl
