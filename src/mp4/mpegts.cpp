#include "mp4/mpegts.hpp"

#include <cstddef>

namespace fendral::mp4 {
namespace {

constexpr std::size_t kPacketSize = 188;
constexpr std::uint8_t kSync = 0x47;
constexpr unsigned kTablePid = 0;
constexpr std::uint8_t kH264 = 0x1b;
constexpr std::uint8_t kHevc = 0x24;

std::uint8_t at(std::string_view bytes, std::size_t index) {
  return static_cast<std::uint8_t>(bytes[index]);
}

unsigned pid_at(std::string_view bytes, std::size_t index) {
  return (at(bytes, index) & 0x1fu) << 8 | at(bytes, index + 1);
}

// The section a packet starts (after its pointer field), or empty.
std::string_view section_of(std::string_view payload) {
  if (payload.empty() || at(payload, 0) + 1u > payload.size()) return {};
  payload.remove_prefix(at(payload, 0) + 1u);
  if (payload.size() < 3) return {};
  const std::size_t length = (at(payload, 1) & 0x0fu) << 8 | at(payload, 2);
  return length + 3 <= payload.size() ? payload.substr(0, length + 3) : std::string_view{};
}

// The 33-bit time of a PES header's five bytes.
std::int64_t time_at(std::string_view bytes, std::size_t index) {
  return static_cast<std::int64_t>(at(bytes, index) >> 1 & 0x07u) << 30 |
         static_cast<std::int64_t>(at(bytes, index + 1)) << 22 |
         static_cast<std::int64_t>(at(bytes, index + 2) >> 1) << 15 |
         static_cast<std::int64_t>(at(bytes, index + 3)) << 7 | at(bytes, index + 4) >> 1;
}

bool starts_with_long_start_code(std::string_view payload) {
  return payload.size() >= 4 && payload.substr(0, 4) == std::string_view("\0\0\0\1", 4);
}

}  // namespace

std::optional<std::vector<TsFrame>> read_ts_video_frames(std::string_view stream) {
  if (stream.size() % kPacketSize != 0) return std::nullopt;
  std::optional<unsigned> map_pid, video_pid;
  bool hevc = false;
  std::vector<TsFrame> frames;
  std::vector<bool> long_start;
  for (std::size_t offset = 0; offset < stream.size(); offset += kPacketSize) {
    const std::string_view packet = stream.substr(offset, kPacketSize);
    if (at(packet, 0) != kSync) return std::nullopt;
    const bool unit_start = (at(packet, 1) & 0x40u) != 0;
    const unsigned pid = pid_at(packet, 1);
    const unsigned control = at(packet, 3) >> 4 & 0x3u;
    std::size_t start = 4;
    if (control & 0x2u) start += 1u + at(packet, 4);
    if (!(control & 0x1u) || start > kPacketSize) continue;
    std::string_view payload = packet.substr(start);
    if (pid == kTablePid && unit_start && !map_pid) {
      const std::string_view table = section_of(payload);
      // The first program's entry after the eight-byte header (a program number of 0 names the
      // network table instead).
      for (std::size_t entry = 8; entry + 4 + 4 <= table.size(); entry += 4) {
        if ((at(table, entry) << 8 | at(table, entry + 1)) != 0) {
          map_pid = pid_at(table, entry + 2);
          break;
        }
      }
    } else if (map_pid && pid == *map_pid && unit_start && !video_pid) {
      const std::string_view table = section_of(payload);
      if (table.size() < 12 + 4) return std::nullopt;
      const std::size_t info = (at(table, 10) & 0x0fu) << 8 | at(table, 11);
      for (std::size_t entry = 12 + info; entry + 5 + 4 <= table.size();) {
        const std::uint8_t type = at(table, entry);
        if (type == kH264 || type == kHevc) {
          video_pid = pid_at(table, entry + 1);
          hevc = type == kHevc;
          break;
        }
        entry += 5 + ((at(table, entry + 3) & 0x0fu) << 8 | at(table, entry + 4));
      }
    } else if (video_pid && pid == *video_pid) {
      if (unit_start) {
        // A PES header: start code, stream id, length, flags, header length, times.
        if (payload.size() < 9 || payload.substr(0, 3) != std::string_view("\0\0\1", 3)) {
          return std::nullopt;
        }
        const std::size_t header = 9u + at(payload, 8);
        if (!(at(payload, 7) & 0x80u) || payload.size() < header || header < 14) {
          return std::nullopt;
        }
        frames.push_back({.presentation = time_at(payload, 9), .bytes = 0});
        payload.remove_prefix(header);
        long_start.push_back(starts_with_long_start_code(payload));
      }
      if (frames.empty()) continue;  // the tail of a frame whose start is not here
      frames.back().bytes += payload.size();
    }
  }
  if (!video_pid) return std::nullopt;
  if (hevc) {
    for (std::size_t index = 1; index < frames.size(); ++index) {
      if (long_start[index] && frames[index].bytes > 0) {
        --frames[index].bytes;
        ++frames[index - 1].bytes;
      }
    }
  }
  return frames;
}

}  // namespace fendral::mp4
