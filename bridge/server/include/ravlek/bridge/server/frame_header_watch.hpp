#pragma once
// The 16 KiB frame limit. Beast limits whole messages only, so the endpoint
// follows the RFC 6455 frame headers of the decrypted bytes itself and fails
// the read when a frame announces a payload over the limit. Plain bytes in,
// no stream: the endpoint feeds it what each read returned.
#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace ravlek::bridge {

inline constexpr std::size_t WS_MAX_FRAME_PAYLOAD = 16384;

class FrameHeaderWatch {
 public:
  // False when a frame announces a payload over the limit.
  bool feed(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (payload_left_ > 0) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, n));
        p += k;
        n -= k;
        payload_left_ -= k;
        continue;
      }
      hdr_[hdr_len_++] = *p++;
      --n;
      if (hdr_len_ == 2) {
        const unsigned len7 = hdr_[1] & 0x7F;
        need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((hdr_[1] & 0x80) ? 4 : 0);
      }
      if (hdr_len_ >= 2 && hdr_len_ == need_) {
        if ((hdr_[0] & 0x0F) == 0x8) saw_close_ = true;
        const unsigned len7 = hdr_[1] & 0x7F;
        std::uint64_t len = len7;
        if (len7 == 126) {
          len = (std::uint64_t(hdr_[2]) << 8) | hdr_[3];
        } else if (len7 == 127) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | hdr_[2 + i];
        }
        if (len > WS_MAX_FRAME_PAYLOAD) return false;
        payload_left_ = len;
        hdr_len_ = 0;
        need_ = 2;
      }
    }
    return true;
  }
  // Whether the page has sent a Close frame.
  bool saw_close() const { return saw_close_; }

 private:
  bool saw_close_ = false;
  std::uint8_t hdr_[14] = {};
  std::size_t hdr_len_ = 0;
  std::size_t need_ = 2;
  std::uint64_t payload_left_ = 0;
};

}  // namespace ravlek::bridge
