// The frame-size layer of the endpoint over bytes in memory: every length
// form, masked and unmasked, with the bytes split at every position.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ravlek/bridge/server/frame_header_watch.hpp"

namespace {

using ravlek::bridge::FrameHeaderWatch;
using ravlek::bridge::WS_MAX_FRAME_PAYLOAD;
using Bytes = std::vector<std::uint8_t>;

enum class Form { Len7, Len16, Len64 };

// One frame: FIN + opcode, the length in the given form, the mask key when
// masked, then the payload. The payload alternates 0x88 and 0xFF: read as a
// header by mistake it would be a Close frame announcing a huge payload.
Bytes frame(std::uint8_t opcode, Form form, std::uint64_t length, bool masked, bool with_payload = true) {
  Bytes b{std::uint8_t(0x80 | opcode)};
  const std::uint8_t mask_bit = masked ? 0x80 : 0x00;
  switch (form) {
    case Form::Len7: b.push_back(std::uint8_t(mask_bit | length)); break;
    case Form::Len16:
      b.push_back(mask_bit | 126);
      b.push_back(std::uint8_t(length >> 8));
      b.push_back(std::uint8_t(length));
      break;
    case Form::Len64:
      b.push_back(mask_bit | 127);
      for (int shift = 56; shift >= 0; shift -= 8) b.push_back(std::uint8_t(length >> shift));
      break;
  }
  if (masked) b.insert(b.end(), {0x12, 0x34, 0x56, 0x78});
  if (with_payload)
    for (std::uint64_t i = 0; i < length; ++i) b.push_back(i % 2 ? 0xFF : 0x88);
  return b;
}

// The index of the byte whose feed first fails, fed one byte at a time.
std::optional<std::size_t> first_refused_byte(const Bytes& bytes) {
  FrameHeaderWatch w;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (!w.feed(&bytes[i], 1)) return i;
  return std::nullopt;
}

TEST(FrameHeaderWatch, PayloadLimitForEveryLengthFormSplitAtEveryByte) {
  constexpr std::uint64_t kLimit = WS_MAX_FRAME_PAYLOAD;
  struct Case {
    const char* name;
    Form form;
    std::uint64_t length;
    bool masked;
    bool allowed;
  };
  const Case cases[] = {
      {"7-bit, empty", Form::Len7, 0, false, true},
      {"7-bit, empty, masked", Form::Len7, 0, true, true},
      {"7-bit, 125", Form::Len7, 125, false, true},
      {"7-bit, 125, masked", Form::Len7, 125, true, true},
      {"16-bit, 126", Form::Len16, 126, true, true},
      {"16-bit, at the limit", Form::Len16, kLimit, false, true},
      {"16-bit, at the limit, masked", Form::Len16, kLimit, true, true},
      {"16-bit, one over", Form::Len16, kLimit + 1, false, false},
      {"16-bit, one over, masked", Form::Len16, kLimit + 1, true, false},
      {"16-bit, 65535, masked", Form::Len16, 65535, true, false},
      {"64-bit, small", Form::Len64, 3, true, true},
      {"64-bit, at the limit, masked", Form::Len64, kLimit, true, true},
      {"64-bit, one over", Form::Len64, kLimit + 1, false, false},
      {"64-bit, one over, masked", Form::Len64, kLimit + 1, true, false},
      {"64-bit, over 32 bits", Form::Len64, std::uint64_t(1) << 32, true, false},
      {"64-bit, top bit set", Form::Len64, std::uint64_t(1) << 63, true, false},
  };
  // A masked text frame after the first: the watch must find its header.
  const Bytes next = frame(0x1, Form::Len7, 5, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused frame is refused at its header's last byte; no payload is
    // needed (nor could one that long be sent here).
    const Bytes first = frame(0x1, c.form, c.length, c.masked, c.allowed);
    Bytes stream = first;
    if (c.allowed) stream.insert(stream.end(), next.begin(), next.end());
    const std::size_t header_end = first.size() - (c.allowed ? c.length : 0) - 1;

    const auto refused_at = first_refused_byte(stream);
    if (c.allowed) {
      EXPECT_EQ(refused_at, std::nullopt);
    } else {
      EXPECT_EQ(refused_at, header_end);
    }

    for (std::size_t split = 0; split <= stream.size(); ++split) {
      FrameHeaderWatch w;
      const bool head = w.feed(stream.data(), split);
      const bool tail = !head || w.feed(stream.data() + split, stream.size() - split);
      ASSERT_EQ(head && tail, c.allowed) << "split at " << split;
      // The refusal comes with the bytes that complete the header.
      if (!c.allowed) {
        ASSERT_EQ(head, split <= header_end) << "split at " << split;
      }
      ASSERT_FALSE(w.saw_close()) << "split at " << split;
    }
  }
}

TEST(FrameHeaderWatch, NoticesTheClosingFrameOnlyInAHeader) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool close;
  };
  Bytes text_then_close = frame(0x1, Form::Len16, 300, true);
  const Bytes close = frame(0x8, Form::Len7, 2, true);
  text_then_close.insert(text_then_close.end(), close.begin(), close.end());
  const Case cases[] = {
      {"text frame whose payload holds Close bytes", frame(0x1, Form::Len16, 300, true), false},
      {"close frame", close, true},
      {"text, then close", text_then_close, true},
      {"continuation frame", frame(0x0, Form::Len7, 10, true), false},
      {"pong frame", frame(0xA, Form::Len7, 0, true), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t split = 0; split <= c.bytes.size(); ++split) {
      FrameHeaderWatch w;
      ASSERT_TRUE(w.feed(c.bytes.data(), split));
      ASSERT_TRUE(w.feed(c.bytes.data() + split, c.bytes.size() - split));
      ASSERT_EQ(w.saw_close(), c.close) << "split at " << split;
    }
  }
}

}  // namespace
