// Reading the video frames of an MPEG-TS stream as the module's own ffmpeg runs write it (one
// program, the video stream's frames one to a PES packet): each frame's presentation time and
// bytes, without starting ffprobe for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace fendral::mp4 {

struct TsFrame {
  std::int64_t presentation = 0;  // on the 90 kHz clock
  std::uint64_t bytes = 0;
};

// The frames of the program's first H.264 or HEVC stream in file order, sized as ffmpeg's
// demuxer and parser hand them on: for HEVC a frame that starts with a four-byte start code
// gives its first zero to the frame before (ffmpeg's parser cuts at the three-byte code).
// Nothing when the bytes are no such stream: a lost sync byte, a table or header that does not
// fit its packet, a frame without a presentation time.
std::optional<std::vector<TsFrame>> read_ts_video_frames(std::string_view stream);

}  // namespace fendral::mp4
