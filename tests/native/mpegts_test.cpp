// The frames of an MPEG-TS video stream, from streams built here packet by packet.
#include "mp4/mpegts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using fendral::mp4::read_ts_video_frames;

// One 188-byte packet: header, an adaptation field of stuffing when the payload is short.
std::string ts_packet(unsigned pid, bool unit_start, const std::string& payload) {
  std::string packet = {'\x47', static_cast<char>((unit_start ? 0x40 : 0) | pid >> 8),
                        static_cast<char>(pid & 0xff)};
  const std::size_t room = 184 - payload.size();
  if (room == 0) return packet + '\x10' + payload;
  packet += '\x30';
  packet += static_cast<char>(room - 1);
  if (room > 1) packet += '\x00' + std::string(room - 2, '\xff');
  return packet + payload;
}

std::string section(const std::string& body) {  // pointer field, table id, length, CRC space
  const std::size_t length = body.size() + 4;
  return std::string{'\0', '\x02', static_cast<char>(0xb0 | length >> 8),
                     static_cast<char>(length & 0xff)} +
         body + std::string(4, '\0');
}

std::string tables(std::uint8_t stream_type) {
  // Program 1 on PID 0x1000; its map lists a private stream first, then the video on 0x100.
  std::string pat = section(std::string("\x00\x01\xc1\x00\x00\x00\x01\xf0\x00", 9));
  pat[1] = '\0';
  const std::string map =
      section(std::string("\x00\x01\xc1\x00\x00\xe1\x00\xf0\x00", 9) +
              std::string("\x06\xe1\x01\xf0\x00", 5) +
              std::string{static_cast<char>(stream_type), '\xe1', '\x00', '\xf0', '\x00'});
  return ts_packet(0, true, pat) + ts_packet(0x1000, true, map);
}

// A frame: a PES header with a presentation time, then its bytes over as many packets as they
// take.
std::string frame(std::int64_t pts, const std::string& bytes) {
  const std::string header = {'\0',
                              '\0',
                              '\1',
                              '\xe0',
                              '\0',
                              '\0',
                              '\x80',
                              '\x80',
                              '\x05',
                              static_cast<char>(0x21 | (pts >> 29 & 0x0e)),
                              static_cast<char>(pts >> 22),
                              static_cast<char>(pts >> 14 | 1),
                              static_cast<char>(pts >> 7),
                              static_cast<char>(pts << 1 | 1)};
  std::string payload = header + bytes, out;
  for (std::size_t at = 0; at < payload.size(); at += 184) {
    out += ts_packet(0x100, at == 0, payload.substr(at, 184));
  }
  return out;
}

const std::string kLongCode("\0\0\0\1", 4);

TEST(TsVideoFrames, EachFrameHasItsTimeAndBytesAcrossPackets) {
  struct Case {
    std::uint8_t stream_type;
    std::vector<std::uint64_t> bytes;  // as read: HEVC's second frame gives its first zero back
  };
  for (const Case& c : {Case{0x1b, {400, 2 + 4, 170}}, Case{0x24, {401, 2 + 3, 170}}}) {
    const std::string stream = tables(c.stream_type) +
                               frame(8589934591 - 3000, std::string(400, 'a')) +
                               frame(3000, kLongCode + "bb") + frame(6000, std::string(170, 'c'));
    const auto frames = read_ts_video_frames(stream);
    ASSERT_TRUE(frames) << int(c.stream_type);
    ASSERT_EQ(frames->size(), 3u);
    EXPECT_EQ((*frames)[0].presentation, 8589934591 - 3000);
    EXPECT_EQ((*frames)[2].presentation, 6000);
    for (std::size_t index = 0; index < 3; ++index) {
      EXPECT_EQ((*frames)[index].bytes, c.bytes[index]) << int(c.stream_type) << " " << index;
    }
  }
}

TEST(TsVideoFrames, WhatIsNoSuchStreamIsRefused) {
  const std::string good = tables(0x1b) + frame(3000, "abc");
  std::string lost_sync = good;
  lost_sync[188 * 2] = 'H';
  std::string no_time = good;
  no_time[188 * 3 - 17 + 7] = '\0';  // the PES flags of its 17 bytes: no presentation time
  for (const std::string& bad : {lost_sync, no_time, good.substr(0, good.size() - 1),
                                 tables(0x0f) + frame(3000, "abc"), std::string()}) {
    EXPECT_FALSE(read_ts_video_frames(bad));
  }
  EXPECT_TRUE(read_ts_video_frames(good));
}

}  // namespace
