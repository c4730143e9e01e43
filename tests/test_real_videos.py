"""Round trips of real videos through the real ffmpeg: every stream and every packet comes back.

The inputs are generated here, tiny and short: three seconds at ten frames per second with a
keyframe every second, cut into one-second segments.
"""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import pytest

import fendral
from fendral_testing import media
from fendral_testing.children import child_environment
from fendral_testing.ffmpeg_stand_in import box

pytestmark = pytest.mark.skipif(not (shutil.which("ffmpeg") and shutil.which("ffprobe")),
                                reason="ffmpeg is not installed")

SECONDS = 3
RATE = 10


def picture(seconds=SECONDS, rate=RATE, variable=False):
    # A variable rate as phones record it: frames a little early or late.
    jitter = ",setpts='N/FRAME_RATE/TB+0.01*sin(N)/TB'" if variable else ""
    return ["-f", "lavfi", "-i", f"testsrc=size=64x64:rate={rate}:duration={seconds}{jitter}"]


def tone(seconds=SECONDS, frequency=440, sample_rate=44100):
    return ["-f", "lavfi", "-i",
            f"sine=frequency={frequency}:duration={seconds}:sample_rate={sample_rate}"]


def keyframes(rate=RATE):
    return ["-g", str(rate), "-keyint_min", str(rate), "-sc_threshold", "0"]


PICTURE, TONE, LOW_TONE, KEYFRAMES = picture(), tone(), tone(frequency=220), keyframes()
H264 = ["-c:v", "libx264", "-bf", "2", *KEYFRAMES]  # x264 closes its GOPs unless told not to
H265 = ["-c:v", "libx265", "-x265-params",
        f"keyint={RATE}:min-keyint={RATE}:scenecut=0:open-gop=0:log-level=error"]
AAC = ["-c:a", "aac"]
AUDIO_FRAME = 1024 / 44100
MANY = 12  # seconds cut into as many segments: a drift at every cut would add up past a frame

# Alternating 30 and 10 frames a second, as phones and screen recorders write a variable rate.
ALTERNATING = ["-vf", "select='if(lt(mod(n,90),45),1,not(mod(n,3)))'", "-fps_mode", "vfr"]

# id, input file name, ffmpeg arguments that make it (a cover picture is cover.png, the subtitles
# subtitles_N.srt), how many segments a split at one second gives, the longest frame duration in
# seconds when the join keeps every segment where it started in the source (None where the
# segments' own timing is short, see docs/video.md's limits), and the joined file's name when
# not joined.mp4. ffmpeg turns H.264 in MPEG-TS (start codes) into its mp4 form (length
# prefixes) when it writes the segments: that source's payloads are compared with a single
# remux into mp4 instead of the file itself.
CASES = [
    ("h264 b-frames", "in.mp4", [*PICTURE, *TONE, *H264, *AAC], SECONDS, 1 / RATE),
    ("h264 no b-frames, many cuts", "in.mp4",
     [*picture(MANY, 25), *tone(MANY), "-c:v", "libx264", "-bf", "0", *keyframes(25), *AAC,
      "-shortest"], MANY, 1 / 25),
    ("h264 open gop", "in.mp4", [*PICTURE, *TONE, *H264, "-x264-params", "open-gop=1", *AAC],
     SECONDS, 1 / RATE),
    ("h264 variable frame rate", "in.mp4",
     [*picture(variable=True), *TONE, "-fps_mode", "vfr", "-enc_time_base", "1/1000",
      "-c:v", "libx264", "-force_key_frames",
      "expr:gte(t,n_forced)", *AAC], SECONDS, 1 / RATE + 0.01),
    ("h265", "in.mp4", [*PICTURE, *TONE, *H265, *AAC], SECONDS, 1 / RATE),
    ("h265 open gop (x265 default)", "in.mp4",
     [*PICTURE, *TONE, "-c:v", "libx265", "-x265-params", f"keyint={RATE}:log-level=error",
      *AAC], SECONDS, 1 / RATE),
    # Open GOPs at 25 frames per second, a keyframe every second: each segment but the first
    # hides the frames that belong before its keyframe.
    ("h265 open gop, 25 fps", "in.mp4",
     [*picture(4, 25), *tone(4), "-c:v", "libx265", "-x265-params", "keyint=25:log-level=error",
      *AAC, "-shortest"], 4, 1 / 25),
    ("h264 open gop, 25 fps", "in.mp4",
     [*picture(4, 25), *tone(4), "-c:v", "libx264", "-x264-params", "open-gop=1:keyint=25",
      *AAC, "-shortest"], 4, 1 / 25),
    ("mpeg4 part 2 b-frames, 25 fps", "in.mp4",
     [*picture(4, 25), *tone(4), "-c:v", "mpeg4", "-bf", "2", "-g", "25", *AAC, "-shortest"],
     4, 1 / 25),
    # Trimmed by stream copy: the edit lists hide the frames and sound from the keyframe at 1 s
    # to 1.3 s.
    ("trimmed clip", "in.mp4", ["-ss", "1.3", "-i", "untrimmed.mp4", "-c", "copy"], 4,
     1 / 30),
    ("mpeg4 part 2", "in.mp4", [*PICTURE, *TONE, "-c:v", "mpeg4", "-g", str(RATE), *AAC],
     SECONDS, 1 / RATE),
    ("mpeg4 part 2 b-frames", "in.mp4",
     [*PICTURE, *TONE, "-c:v", "mpeg4", "-g", str(RATE), "-bf", "2", *AAC], SECONDS, 1 / RATE),
    ("vp9 opus", "in.webm", [*PICTURE, *TONE, "-c:v", "libvpx-vp9", "-deadline", "realtime",
                             "-cpu-used", "8", *KEYFRAMES, "-c:a", "libopus"], SECONDS, 1 / RATE),
    ("two audio tracks", "in.mp4", [*PICTURE, *TONE, *LOW_TONE, "-map", "0", "-map", "1",
                                    "-map", "2", *H264, *AAC], SECONDS, 1 / RATE),
    ("audio only", "in.m4a", [*TONE, *AAC], SECONDS, AUDIO_FRAME),
    ("video only", "in.mp4", [*PICTURE, *H264], SECONDS, 1 / RATE),
    ("mkv", "in.mkv", [*PICTURE, *TONE, *H264, *AAC], SECONDS, 1 / RATE),
    # Across containers, as far as a whole-file remux takes the source. A plain Matroska source
    # joined into Matroska: the side file holds only the tracks' tags.
    ("mkv into mkv", "in.mkv", [*PICTURE, *TONE, *H264, *AAC], SECONDS, 1 / RATE, "joined.mkv"),
    ("mp4 into mov", "in.mp4", [*PICTURE, *TONE, *H264, *AAC], SECONDS, 1 / RATE, "joined.mov"),
    ("ts", "in.ts", [*PICTURE, *TONE, *H264, *AAC], SECONDS, 1 / RATE),
    ("cover picture", "in.mp4", [*PICTURE, *TONE, "-i", "cover.png", "-map", "0", "-map", "1",
                                 "-map", "2",
                                 *H264, "-c:v:1", "png", "-disposition:v:1", "attached_pic",
                                 *AAC], SECONDS, 1 / RATE),
    # AAC's priming, which the source's edit list hides, at 48 kHz (44.1 kHz above).
    ("h264 aac 48 kHz", "in.mp4", [*PICTURE, *tone(SECONDS, 440, 48000), *H264, *AAC], SECONDS,
     1 / RATE),
    ("h264 variable frame rate, 30 and 10 fps", "in.mp4",
     [*picture(6, 30), *tone(6), *ALTERNATING, "-c:v", "libx264", "-g", "30", *AAC], 4, 1 / 10),
    # Trimmed on a keyframe: the edit lists hide sound, but no picture.
    ("trimmed on a keyframe", "in.mp4", ["-ss", "1", "-i", "untrimmed.mp4", "-c", "copy"], 5,
     1 / 30),
    ("trimmed m4a", "in.m4a", ["-ss", "1.3", "-i", "untrimmed.m4a", "-c", "copy"], 5, AUDIO_FRAME),
    ("trimmed opus", "in.mp4", ["-ss", "1.3", "-i", "untrimmed-opus.mp4", "-c", "copy"], 5,
     0.02),
    ("quicktime 1/600 clock", "in.mov",
     [*PICTURE, *TONE, *H264, *AAC, "-video_track_timescale", "600"], SECONDS, 1 / RATE),
    ("movie with subtitles and a cover", "in.mp4",
     [*PICTURE, *TONE, "-i", "subtitles_0.srt", "-i", "subtitles_1.srt", "-i", "cover.png",
      *(argument for n in range(5) for argument in ("-map", str(n))), *H264, *AAC,
      "-c:s", "mov_text", "-c:v:1", "png", "-disposition:v:1", "attached_pic",
      "-metadata:s:s:0", "language=eng", "-metadata:s:s:1", "language=fra",
      "-disposition:s:1", "forced"], SECONDS, 1 / RATE),
    # A camera's telemetry: a data track of sample entry gpmd (made from a subtitle track).
    ("telemetry data track", "in-gpmd.mp4",
     [*PICTURE, *TONE, "-i", "subtitles_2.srt", "-map", "0", "-map", "1", "-map", "2", *H264,
      *AAC, "-c:s", "mov_text", "-metadata:s:s:0", "handler_name=GoPro MET"], SECONDS, 1 / RATE),
    ("mp42 brand", "in.mp4", [*PICTURE, *TONE, *H264, *AAC, "-brand", "mp42"], SECONDS,
     1 / RATE),
    ("fragmented output", "in.mp4", [*PICTURE, *TONE, *H264, *AAC], SECONDS, 1 / RATE,
     "joined.ismv"),
    # A Matroska movie joined into Matroska: titled tracks (MP4 segments keep no title), two
    # SRT tracks, a font and a cover attached.
    ("matroska movie with subtitles, a font and a cover", "in.mkv",
     [*PICTURE, *TONE, "-i", "subtitles_0.srt", "-i", "subtitles_1.srt",
      *(argument for n in range(4) for argument in ("-map", str(n))), *H264, *AAC, "-c:s", "srt",
      "-metadata:s:v:0", "title=Picture", "-metadata:s:a:0", "title=Stereo",
      "-metadata:s:s:0", "language=eng", "-metadata:s:s:0", "title=English",
      "-metadata:s:s:1", "language=fra", "-disposition:s:1", "forced",
      "-attach", "font.ttf", "-metadata:s:4", "mimetype=application/x-truetype-font",
      "-attach", "cover.png", "-metadata:s:5", "mimetype=image/png"], SECONDS, 1 / RATE,
     "joined.mkv"),
]

# Cues as the ffmpeg arguments above take them: two subtitle tracks whose cues cross the cuts,
# and telemetry every tenth of a second.
SUBTITLES = [[(n + 0.3, n + 1.5, f"Line {n}") for n in range(SECONDS - 1)],
             [(n * 1.2 + 0.1, n * 1.2 + 0.9, f"Ligne {n}") for n in range(2)],
             [(n / 10, (n + 1) / 10, f"GPS {n:03d}") for n in range(SECONDS * 10)]]


def write_subtitles(path, cues):
    def at(seconds):
        milliseconds = round(seconds * 1000)
        return "%02d:%02d:%02d,%03d" % (milliseconds // 3600000, milliseconds // 60000 % 60,
                                        milliseconds // 1000 % 60, milliseconds % 1000)
    path.write_text("".join(f"{n + 1}\n{at(start)} --> {at(end)}\n{text}\n\n"
                            for n, (start, end, text) in enumerate(cues)))


def as_telemetry(path):
    """The file's subtitle track turned into a data track as cameras write it: handler meta,
    sample entry gpmd."""
    content = bytearray(path.read_bytes())
    for old, new in ((b"sbtl", b"meta"), (b"tx3g", b"gpmd")):
        at = content.index(old)
        content[at:at + 4] = new
    path.write_bytes(content)


def ffmpeg(*arguments):
    """ffmpeg writing its last argument."""
    media.run(["ffmpeg", "-nostdin", "-v", "error", *arguments], outputs=arguments[-1:])


def ffprobe(*arguments):
    return media.run(["ffprobe", "-v", "error", "-of", "json", *arguments]).stdout


STREAM_FACTS = ("stream=codec_type,codec_name,nb_read_packets,duration:stream_tags=DURATION:"
                "stream_disposition:format=duration")


def probed(path):
    return json.loads(ffprobe("-count_packets", "-show_entries", STREAM_FACTS, str(path)))


def streams_and_duration(path, info=None):
    """(codec type, codec name, packet count) per stream, cover pictures left out; duration."""
    info = info or probed(path)
    streams = [(s["codec_type"], s["codec_name"], int(s["nb_read_packets"]))
               for s in info["streams"] if not s["disposition"]["attached_pic"]]
    return streams, float(info["format"]["duration"])


def streams_of(path, info=None):
    return streams_and_duration(path, info)[0]


def stream_durations(path, info=None):
    """Per stream how long it lasts: a movie file's edit, a Matroska track's DURATION tag."""
    info = info or probed(path)
    return [s.get("duration", s.get("tags", {}).get("DURATION")) for s in info["streams"]]


def dispositions(path, info=None):
    info = info or probed(path)
    return [sorted(key for key, on in s["disposition"].items() if on) for s in info["streams"]]


def decoded(path, streams=("0:V?", "0:a?"), with_errors=False):
    """Per stream (cover pictures left out): the frames decoded and the bytes they decode to;
    `with_errors`, also decoding_errors() from the same run."""
    maps = [argument for stream in streams for argument in ("-map", stream)]
    run = media.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, *maps, "-fps_mode",
                     "passthrough", "-f", "framemd5", "-", *(ERRORS_OUTPUT if with_errors else [])],
                    check=False, text=True)
    assert with_errors or run.returncode == 0, run.stderr
    streams = {}
    for line in run.stdout.splitlines():
        if not line.startswith("#"):
            fields = [field.strip() for field in line.split(",")]
            frames, size = streams.get(fields[0], (0, 0))
            streams[fields[0]] = (frames + 1, size + int(fields[4]))
    return (streams, run.stderr.splitlines()) if with_errors else streams


def packet_listing(path):
    """ffprobe's streams and packets, with each packet's presentation time and payload hash."""
    return json.loads(ffprobe("-show_data_hash", "md5", "-show_entries",
                              "packet=stream_index,pts_time,data_hash:stream=codec_type:"
                              "stream_disposition=attached_pic", str(path)))


KINDS = {"v": "video", "a": "audio", "s": "subtitle", "d": "data"}


def payload_hashes(listing, kind):
    """The payload hashes of the packets of every stream of a kind, in file order: "v", "a",
    "s", "d" as ffprobe selects streams, and "V" for video other than cover pictures."""
    streams = listing["streams"]
    chosen = {index for index, stream in enumerate(streams)
              if stream["codec_type"] == KINDS[kind.lower()]
              and not (kind == "V" and stream["disposition"]["attached_pic"])}
    return [packet["data_hash"] for packet in listing["packets"]
            if packet["stream_index"] in chosen]


# Where segments overlap at a cut (see the limits in docs/video.md), ffmpeg's own check of the
# timestamps it writes complains; the pictures still decode. Decoded frames keep the file's own
# time base, so a variable frame rate does not make timestamps collide there.
OVERLAP = "non monotonically increasing dts to muxer"


# Subtitle and data tracks have nothing the null muxer takes: their bytes are compared.
ERRORS_OUTPUT = ["-map", "0", "-map", "-0:s?", "-map", "-0:d?", "-enc_time_base", "-1", "-f",
                 "null", "-"]


def decoding_errors(path, overlap_allowed=False):
    log = media.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, *ERRORS_OUTPUT],
                    check=False, text=True).stderr.splitlines()
    return [line for line in log
            if not (overlap_allowed and (OVERLAP in line or "Last message repeated" in line))]


FIGURES = ("stream=codec_type,codec_name,codec_tag_string,time_base,start_time,nb_read_packets:"
           "stream_tags:stream_disposition:format=duration:format_tags=major_brand")


def stream_figures(path, decode=True):
    """Per stream what a whole-file remux keeps: kind, codec, clock, start, packets, tags and
    dispositions; the decoded frames and samples (None unless `decode`); and the file's duration
    and major brand."""
    return figures_of(json.loads(ffprobe("-count_packets", "-show_entries", FIGURES, str(path))),
                      decoded(path) if decode else None)


def figures_and_listing(path):
    """stream_figures and packet_listing of a file, from one ffprobe run, and decoding_errors
    from the decode's run."""
    info = json.loads(ffprobe("-count_packets", "-show_data_hash", "md5", "-show_entries",
                              f"packet=stream_index,pts_time,data_hash:{FIGURES}", str(path)))
    frames, errors = decoded(path, with_errors=True)
    return figures_of(info, frames), info, errors


def figures_of(info, frames):
    # Starts to the millisecond: a remux states them in whole ones, the join exactly.
    streams = [(s["codec_type"], s["codec_name"], s["codec_tag_string"], s["time_base"],
                round(float(s["start_time"]), 3) if "start_time" in s else None,
                s.get("nb_read_packets"), s.get("tags", {}),
                sorted(key for key, on in s["disposition"].items() if on))
               for s in info["streams"]]
    return (streams, frames, float(info["format"]["duration"]),
            info["format"].get("tags", {}).get("major_brand"))


def packet_times(info):
    """Per stream of a packet listing the packets' presentation times, in seconds from the
    stream's first (a remux starts a stream to the millisecond); a cover picture's packet has
    none."""
    times = [(s["codec_type"], []) for s in info["streams"]]
    for packet in info["packets"]:
        if "pts_time" in packet:
            times[packet["stream_index"]][1].append(float(packet["pts_time"]))
    return [(kind, [round(time - stream[0], 6) for time in stream]) for kind, stream in times]


def as_the_join_keeps(figures, source, joined):
    """`figures` of the remux with each video track's clock and the major brand as the source's:
    the remux keeps neither a QuickTime source's 1/600 nor an MP4 source's mp42, the join does."""
    if not source.endswith((".mp4", ".mov", ".m4a")):
        return figures
    source_figures = stream_figures(source, decode=False)
    clocks = iter(clock for kind, _, _, clock, *_ in source_figures[0] if kind == "video")
    streams = [(kind, codec, tag, next(clocks) if kind == "video" else clock, *rest)
               for kind, codec, tag, clock, *rest in figures[0]]
    brand = figures[3]
    if joined.endswith(".mp4") and source_figures[3] in ("mp41", "mp42", "iso2", "avc1"):
        brand = source_figures[3]
    return (streams, *figures[1:3], brand)


def make_inputs(arguments):
    """The files that `arguments` read besides the generated picture and sound."""
    ffmpeg("-f", "lavfi", "-i", "color=red:size=32x32", "-frames:v", "1", "cover.png")
    Path("font.ttf").write_bytes(bytes(range(256)) * 4)
    for n, cues in enumerate(SUBTITLES):
        write_subtitles(Path(f"subtitles_{n}.srt"), cues)
    untrimmed = {"untrimmed.mp4": [*picture(6, 30), *tone(6), "-c:v", "libx264", *keyframes(30),
                                   *AAC],
                 "untrimmed.m4a": [*tone(6), *AAC],
                 "untrimmed-opus.mp4": [*tone(6), "-c:a", "libopus"]}
    for name, making in untrimmed.items():
        if name in arguments:  # 30 fps, a keyframe every second
            ffmpeg(*making, name)


@pytest.mark.parametrize("name, arguments, segments, frame, joined", [
    pytest.param(*(*case[1:], "joined.mp4")[:5], id=case[0]) for case in CASES])
def test_round_trip_gives_what_a_whole_file_remux_keeps(tmp_path, monkeypatch, name, arguments,
                                                        segments, frame, joined):
    monkeypatch.chdir(tmp_path)
    make_inputs(arguments)
    ffmpeg(*arguments, name)
    if "gpmd" in name:
        as_telemetry(tmp_path / name)
    fendral.split_video(name, "segments", 1)
    chunk_paths = json.loads((tmp_path / "segments" / "metadata.json").read_text())["chunk_paths"]
    assert chunk_paths == [f"segments/chunk_{n:03d}.mp4" for n in range(segments)]
    fendral.reconstruct_video("segments", joined)

    # The yardstick: the whole source remuxed into the joined file's container.
    remux = "remux" + os.path.splitext(joined)[1]
    ffmpeg("-i", name, "-map", "0", "-c", "copy", remux)
    (figures, listing, errors), (remux_figures, remux_listing, _) = (
        figures_and_listing(joined), figures_and_listing(remux))
    (streams, frames, duration, brand), (remux_streams, remux_frames, remux_duration,
                                          remux_brand) = (
        figures, as_the_join_keeps(remux_figures, name, joined))
    assert (streams, frames, brand) == (remux_streams, remux_frames, remux_brand)
    # A last audio packet may last longer than the source's trimmed one.
    assert abs(duration - remux_duration) < AUDIO_FRAME
    for (kind, times), (_, remux_times) in zip(packet_times(listing),
                                               packet_times(remux_listing)):
        # Subtitle cues within a millisecond, every other packet exactly where it was, but
        # within Matroska's millisecond clock: the remux rounds the source's times, the join the
        # segments'.
        tolerance = 0.001 if kind == "subtitle" or joined.endswith(".mkv") else 0
        assert len(times) == len(remux_times)
        assert all(round(abs(a - b), 6) <= tolerance for a, b in zip(times, remux_times)), kind
    assert errors == []
    for kind in "vasd":  # cover pictures among the video
        assert payload_hashes(listing, kind) == payload_hashes(remux_listing, kind)


VP9_OPUS = ["-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", *KEYFRAMES,
            "-c:a", "libopus"]
MATRIX_SOURCES = {"in.mp4": [*H264, *AAC], "in.mkv": [*H264, *AAC], "in.ts": [*H264, *AAC],
                  "in.webm": VP9_OPUS,
                  "av1-opus.mp4": ["-c:v", "libaom-av1", "-cpu-used", "8", *KEYFRAMES,
                                   "-c:a", "libopus"],
                  "mpeg4-mp3.mp4": ["-c:v", "mpeg4", *KEYFRAMES, "-c:a", "libmp3lame"]}
# A WebM source's last Opus block drops its last 648 samples (DiscardPadding); the MP4 segments
# keep only whole packets, as a whole-file remux into MP4 does, so the join into the Matroska
# family plays 648 samples more than the source. ffmpeg 5.1 has no way to put the trim back
# (docs/video.md, the limits).
OPUS_END_TRIM = pytest.mark.xfail(strict=True, reason="Opus end trim lost in the MP4 segments")


# The container matrix: each source family joined into each container its whole-file remux
# takes, compared with that remux stream by stream: packets a player gets, frames and samples
# decoded (tags and times are the table above's). An MP4 source's AAC priming, which its edit
# list hides, is decoded from a Matroska or MPEG-TS remux as from the join. Each stream also
# lasts as long as the remux's (but in MPEG-TS, which states no length): an MP3's last packet of
# 889 samples came back as a whole frame, and an Opus's last into Matroska 305 ms too long.
@pytest.mark.parametrize("source, output", [
    ("in.mp4", "joined.mkv"), ("in.mp4", "joined.ts"), ("in.mkv", "joined.ts"),
    ("in.ts", "joined.ts"), ("in.ts", "joined.mkv"), ("av1-opus.mp4", "joined.mp4"),
    ("av1-opus.mp4", "joined.mkv"), ("mpeg4-mp3.mp4", "joined.mp4"),
    pytest.param("in.webm", "joined.webm", marks=OPUS_END_TRIM),
    pytest.param("in.webm", "joined.mkv", marks=OPUS_END_TRIM),
])
def test_every_container_joins_into_every_container_its_remux_takes(tmp_path, monkeypatch,
                                                                     source, output):
    monkeypatch.chdir(tmp_path)
    ffmpeg(*PICTURE, *TONE, *MATRIX_SOURCES[source], source)
    fendral.split_video(source, "segments", 1)
    fendral.reconstruct_video("segments", output)
    remux = "remux" + os.path.splitext(output)[1]
    ffmpeg("-i", source, "-map", "0", "-c", "copy", remux)
    info, remux_info = probed(output), probed(remux)
    assert streams_of(output, info) == streams_of(remux, remux_info)
    assert dispositions(output, info) == dispositions(remux, remux_info)
    if not output.endswith(".ts"):
        assert stream_durations(output, info) == stream_durations(remux, remux_info)
    frames, errors = decoded(output, with_errors=True)
    assert frames == decoded(remux)
    assert errors == []


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    path = tmp_path_factory.mktemp("clip") / "clip.mp4"
    ffmpeg(*PICTURE, *TONE, *H264, *AAC, str(path))
    return path


@pytest.mark.parametrize("input_name, output_dir, output_file", [
    ("take-10:30.mp4", "-segs", "-joined.mp4"),
    ("-take.mp4", "10:30", "joined.mp4"),
])
def test_option_and_protocol_like_paths(clip, tmp_path, monkeypatch, input_name, output_dir,
                                        output_file):
    monkeypatch.chdir(tmp_path)
    shutil.copy(clip, input_name)
    fendral.split_video(input_name, output_dir, 1)
    fendral.reconstruct_video(output_dir, output_file)
    assert streams_of(tmp_path / output_file) == streams_of(tmp_path / input_name)


@pytest.mark.parametrize("damage", ["truncated", "garbage"])
def test_a_damaged_segment_is_refused_before_ffmpeg_runs(clip, tmp_path, monkeypatch, damage):
    monkeypatch.chdir(tmp_path)
    fendral.split_video(str(clip), "segments", 1)
    segment = tmp_path / "segments" / "chunk_001.mp4"
    content = segment.read_bytes()
    segment.write_bytes(content[:len(content) // 2] if damage == "truncated"
                        else os.urandom(len(content)))
    with pytest.raises(RuntimeError) as caught:
        fendral.reconstruct_video("segments", "joined.mp4")
    assert caught.value.args == (
        "Failed to read segment segments/chunk_001.mp4: not a complete MP4 file",)
    assert not (tmp_path / "segments" / "concat_list.txt").exists()
    assert not (tmp_path / "joined.mp4").exists()


def hide_the_video(content):
    """The video's edit list as one empty edit of an hour."""
    at = content.index(b"elst") + 4 + 8
    return content[:at] + struct.pack(">Ii", 3_600_000, -1) + content[at + 8:]


def cut_where_the_media_starts(content):
    """A copy whose movie box comes first, cut short where its media data starts."""
    Path("whole.mp4").write_bytes(content)
    ffmpeg("-i", "whole.mp4", "-map", "0", "-c", "copy", "-movflags", "+faststart", "moved.mp4")
    moved = Path("moved.mp4").read_bytes()
    return moved[:moved.index(b"mdat") - 4]


# How the second segment is damaged, and how the join fails. ffmpeg drops the packets of a track
# it cannot place and reports success.
@pytest.mark.parametrize("damage, message", [
    (hide_the_video, "ffmpeg concat lost data: video track 0 holds 20 packets, its segments 30"),
    (cut_where_the_media_starts,
     "Failed to read segment segments/chunk_001.mp4: not a complete MP4 file"),
], ids=["video hidden", "media cut off"])
def test_a_join_that_would_lose_packets_fails_and_leaves_no_output(clip, tmp_path, monkeypatch,
                                                                   damage, message):
    monkeypatch.chdir(tmp_path)
    fendral.split_video(str(clip), "segments", 1)
    segment = tmp_path / "segments" / "chunk_001.mp4"
    segment.write_bytes(damage(segment.read_bytes()))
    with pytest.raises(RuntimeError) as caught:
        fendral.reconstruct_video("segments", "joined.mp4")
    assert caught.value.args == (message,)
    assert not (tmp_path / "joined.mp4").exists()


def cut_the_sound_short(content):
    """The audio edit (the second edit list) ended 90 ms early (the movie clock is 1/1000)."""
    at = content.index(b"elst", content.index(b"elst") + 4) + 4 + 8
    (lasts,) = struct.unpack(">I", content[at:at + 4])
    return content[:at] + struct.pack(">I", lasts - 90) + content[at + 4:]


def test_a_sound_the_joined_edit_list_cuts_short_fails_the_join(ffmpeg, tmp_path):
    # Every packet is in the sample table, but a player stops at the edit's end: the last audio
    # packet is not played.
    real = shutil.which("ffmpeg", path=os.environ["PATH"].split(":", 1)[1])
    ffmpeg.set(pass_to=real)
    media.run([real, "-nostdin", "-v", "error", *picture(2, 25), *tone(2), "-c:v", "libx264",
               *keyframes(25), *AAC, "in.mp4"], outputs=["in.mp4"])
    fendral.split_video("in.mp4", "segments", 1)
    Path("short.mp4").write_bytes(cut_the_sound_short(Path("in.mp4").read_bytes()))
    ffmpeg.set(pass_to=None, output=tmp_path / "short.mp4")  # what the join then writes
    with pytest.raises(RuntimeError) as caught:
        fendral.reconstruct_video("segments", "joined.mp4")
    assert caught.value.args == (
        "ffmpeg concat lost data: audio track 0 plays 83 packets, its segments 84",)
    assert not (tmp_path / "joined.mp4").exists()


# A fragmented joined file is counted from its fragments, every run of each: one packet short
# fails; a fragment of several runs per track (-frag_interleave: video runs of 40 and 35) joins.
@pytest.mark.parametrize("fragmenting, message", [
    (["-frames:v", "74", "-movflags", "frag_keyframe+empty_moov"],
     "ffmpeg concat lost data: video track 0 holds 74 packets, its segments 75"),
    (["-movflags", "empty_moov", "-frag_duration", "100000000", "-frag_interleave", "40"], None),
], ids=["one packet short", "interleaved runs"])
def test_a_fragmented_join_is_counted_run_by_run(ffmpeg, tmp_path, fragmenting, message):
    real = shutil.which("ffmpeg", path=os.environ["PATH"].split(":", 1)[1])
    ffmpeg.set(pass_to=real)
    media.run([real, "-nostdin", "-v", "error", *picture(3, 25), *tone(3), "-c:v", "libx264",
               *keyframes(25), *AAC, "in.mp4"], outputs=["in.mp4"])
    fendral.split_video("in.mp4", "segments", 1)
    media.run([real, "-nostdin", "-v", "error", "-i", "in.mp4", "-c", "copy", *fragmenting,
               "fragmented.mp4"], outputs=["fragmented.mp4"])
    ffmpeg.set(pass_to=None, output=tmp_path / "fragmented.mp4")  # what the join then writes
    if message is None:
        assert fendral.reconstruct_video("segments", "joined.mp4") is None
        return
    with pytest.raises(RuntimeError) as caught:
        fendral.reconstruct_video("segments", "joined.mp4")
    assert caught.value.args == (message,)
    assert not (tmp_path / "joined.mp4").exists()


# A commentary from 1.5 s on: the first segment has no track for it, and ffmpeg takes the
# joined file's streams from the first segment. From 6 s of 8, ffmpeg reads the source's last
# packet of it without a duration, which a segment would store as 0, hiding that packet.
@pytest.mark.parametrize("output, start, seconds", [
    ("joined.mp4", 1.5, SECONDS), ("joined.mkv", 1.5, SECONDS), ("joined.mp4", 6, 8)])
def test_a_second_sound_starting_after_the_first_cut_joins(tmp_path, monkeypatch, output, start,
                                                          seconds):
    monkeypatch.chdir(tmp_path)
    ffmpeg(*picture(seconds), *tone(seconds), "-itsoffset", str(start),
           *tone(seconds - start, 220), "-map", "0", "-map", "1", "-map", "2", *H264, *AAC,
           "in.mp4")
    fendral.split_video("in.mp4", "segments", 1)
    fendral.reconstruct_video("segments", output)
    remux = "remux" + os.path.splitext(output)[1]
    ffmpeg("-i", "in.mp4", "-map", "0", "-c", "copy", remux)
    # Codecs, clocks, starts, packets, tags, dispositions; frames and samples decoded.
    (streams, frames, *_), (remux_streams, remux_frames, *_) = (stream_figures(output),
                                                               stream_figures(remux))
    assert (streams, frames) == (remux_streams, remux_frames)


# A side file the split did not store: another split's (its subtitles would come back in this
# video), one cut short (ffmpeg would fail naming nothing), one with a byte changed.
@pytest.mark.parametrize("plant", [
    lambda stored, other: other,
    lambda stored, other: stored[:len(stored) // 2],
    lambda stored, other: stored[:-1] + bytes([stored[-1] ^ 1]),
], ids=["another split's", "truncated", "a byte changed"])
def test_a_side_file_the_split_did_not_store_fails_the_join_naming_it(tmp_path, monkeypatch,
                                                                      plant):
    monkeypatch.chdir(tmp_path)
    make_inputs([])
    for name, subtitles in (("in.mp4", "subtitles_0.srt"), ("other.mp4", "subtitles_1.srt")):
        ffmpeg(*PICTURE, *TONE, "-i", subtitles, "-map", "0", "-map", "1", "-map", "2", *H264,
               *AAC, "-c:s", "mov_text", name)
        fendral.split_video(name, name[:-4], 1)
    side_file = Path("in/streams.mp4")
    stored = side_file.read_bytes()
    assert f";side streams: streams.mp4 {len(stored)} {crc32c_text(stored)}\n" in (
        Path("in/source_metadata.txt").read_text())
    planted = plant(stored, Path("other/streams.mp4").read_bytes())
    side_file.write_bytes(planted)
    with pytest.raises(RuntimeError) as caught:
        fendral.reconstruct_video("in", "joined.mp4")
    found = f"{len(planted)} bytes"
    if len(planted) == len(stored):  # only then is the file read
        found += f" with CRC32C {crc32c_text(planted)}"
    assert caught.value.args == (
        "streams.mp4 is not the side file of this split: the split stored streams.mp4 of "
        f"{len(stored)} bytes with CRC32C {crc32c_text(stored)}, the file holds {found}",)
    assert not Path("joined.mp4").exists()


def cue_times(path):
    packets = json.loads(ffprobe("-select_streams", "s", "-show_entries",
                                 "packet=pts_time,duration_time", str(path)))["packets"]
    return [(packet["pts_time"], packet["duration_time"]) for packet in packets]


def cover_pictures(path):
    """The images of the file's cover pictures, as it holds them."""
    info = json.loads(ffprobe("-show_entries", "stream=index:stream_disposition=attached_pic",
                              str(path)))
    return [media.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map",
                       f"0:{s['index']}", "-c", "copy", "-f", "image2pipe", "-"]).stdout
            for s in info["streams"] if s["disposition"]["attached_pic"]]


MKV_COVER = ["-attach", "cover.png", "-metadata:s:3", "mimetype=image/png"]


# Across families the output carries what it can hold without re-encoding: text subtitles
# converted, cover pictures as Matroska attachments and back. What it cannot hold is named,
# never dropped silently; a warnings filter that makes it an error stops the join before ffmpeg
# writes anything.
@pytest.mark.parametrize("source, extra, output, message", [
    ("in.mp4", ["-c:s", "mov_text", "-c:v:1", "png", "-disposition:v:1", "attached_pic"],
     "joined.mkv", None),
    ("in.mp4", ["-c:s", "mov_text", "-c:v:1", "png", "-disposition:v:1", "attached_pic"],
     "joined.mov",
     "joined.mov leaves out a cover picture of the split's streams.mp4: "
     "a QuickTime output takes all but the cover pictures of an MP4 source's side streams"),
    ("in.mkv", ["-map", "-3", "-c:s", "srt", *MKV_COVER, "-attach", "font.ttf",
                "-metadata:s:4", "mimetype=application/x-truetype-font"], "joined.mp4",
     "joined.mp4 leaves out an attachment of the split's streams.mkv: an MP4 output takes "
     "only the text subtitles and cover pictures of a Matroska source's side streams"),
    ("in.mkv", ["-map", "-3", "-c:s", "ass", *MKV_COVER], "joined.mov",
     "joined.mov leaves out a cover picture of the split's streams.mkv: "
     "a QuickTime output takes only the text subtitles of a Matroska source's side streams"),
], ids=["mp4 into mkv", "mp4 into mov", "mkv into mp4", "mkv ass into mov"])
def test_side_streams_cross_families_or_are_named(tmp_path, monkeypatch, source, extra, output,
                                                  message):
    monkeypatch.chdir(tmp_path)
    make_inputs([])
    ffmpeg(*PICTURE, *TONE, "-i", "subtitles_0.srt", "-i", "cover.png",
           *(argument for n in range(4) for argument in ("-map", str(n))), *H264, *AAC, *extra,
           source)
    fendral.split_video(source, "segments", 1)
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        fendral.reconstruct_video("segments", output)
    assert [str(warning.message) for warning in warned] == ([message] if message else [])
    # Every cue where a whole-file conversion puts it and as long, every stream's clock, tags
    # and dispositions as there; the cover's image byte for byte.
    converted = "converted" + os.path.splitext(output)[1]
    crossed = ("srt" if output.endswith(".mkv") else
               "mov_text" if source.endswith(".mkv") else "copy")
    ffmpeg("-i", source, "-map", "0:V", "-map", "0:a", "-map", "0:s", "-c", "copy",
           "-c:s", crossed, converted)
    assert cue_times(output) == cue_times(converted)
    assert [stream for stream in stream_figures(output)[0] if "attached_pic" not in stream[-1]] \
        == stream_figures(converted)[0]
    kept = message is None or "cover picture of the split" not in message
    assert cover_pictures(output) == (cover_pictures(source) if kept else [])
    if message is None:
        return
    os.remove(output)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            fendral.reconstruct_video("segments", output)
    assert not Path(output).exists()


def crc32c_text(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return "%08x" % (crc ^ 0xFFFFFFFF)


CALLER = textwrap.dedent("""
    import sys, fendral
    fendral.split_video(sys.argv[1], "segments", 1)
    print(repr(sys.stdin.read()))
""")


def test_the_callers_standard_input_is_left_alone(clip, tmp_path):
    # A program fed through a pipe: a 'q' there would have stopped ffmpeg early.
    fed = "q\nthe caller's own input\n"
    result = subprocess.run([sys.executable, "-c", CALLER, str(clip)], input=fed, cwd=tmp_path,
                            env=child_environment(), capture_output=True, text=True, check=True)
    assert result.stdout == repr(fed) + "\n"
    metadata = json.loads((tmp_path / "segments" / "metadata.json").read_text())
    assert metadata["chunk_count"] == SECONDS


def test_a_second_split_into_the_same_directory_joins_only_its_own_segments(clip, tmp_path,
                                                                           monkeypatch):
    monkeypatch.chdir(tmp_path)
    fendral.split_video(str(clip), "segments", 1)
    fendral.split_video(str(clip), "segments", 2)
    # The first split's segments are gone with its record: an upload of chunk_* ships this one.
    chunk_paths = json.loads(Path("segments/metadata.json").read_text())["chunk_paths"]
    assert sorted(f"segments/{name}" for name in os.listdir("segments")
                  if name.startswith("chunk_")) == chunk_paths
    fendral.reconstruct_video("segments", "joined.mp4")
    (streams, duration), (joined_streams, joined_duration) = (
        streams_and_duration(clip), streams_and_duration("joined.mp4"))
    assert joined_streams == streams and abs(joined_duration - duration) <= 1 / RATE


TAGS_AND_CHAPTERS = """;FFMETADATA1
title=A Title
artist=An Artist
album=An Album
track=3/12
date=2021
genre=Drama
composer=A Composer
comment=A comment
""" + "".join(f"[CHAPTER]\nTIMEBASE=1/1000\nSTART={n * 1000}\nEND={n * 1000 + 1000}\n"
              f"title=Part {n}\n" for n in range(SECONDS))
PHONE_TAGS = [argument for key, value in [
    ("creation_time", "2020-05-06T07:08:09Z"), ("location", "+48.8577+002.2950/"),
    ("com.apple.quicktime.make", "Apple"), ("com.apple.quicktime.model", "iPhone 12"),
    ("com.apple.quicktime.software", "15.1"),
    ("com.apple.quicktime.creationdate", "2020-05-06T09:08:09+0200"),
    ("com.apple.quicktime.location.ISO6709", "+48.8577+002.2950+035.000/")]
    for argument in ("-metadata", f"{key}={value}")]


# Stereo 3D (top and bottom) and an equirectangular 360 projection, as cameras write them into
# the video's sample entry; ffmpeg has no option that adds them.
# Full boxes: their four bytes of version and flags (all 0) come first.
STEREO_AND_SPHERICAL = box(b"st3d", bytes(4) + b"\x01") + box(b"sv3d", box(
    b"svhd", bytes(4) + b"camera\0") + box(b"proj", box(b"prhd", bytes(16)) +
                                            box(b"equi", bytes(20))))
# Where the child boxes start in each box on the way to the H.264 sample entry.
CHILDREN_AT = {b"moov": 8, b"trak": 8, b"mdia": 8, b"minf": 8, b"stbl": 8, b"stsd": 16}


def with_in_video_entry(boxes, extra):
    """`boxes` with `extra` appended to each avc1 sample entry, every enclosing size grown.
    ffmpeg writes the movie box after the media, so no chunk offset moves."""
    out, position = b"", 0
    while position < len(boxes):
        size, kind = struct.unpack_from(">I4s", boxes, position)
        grown = boxes[position:position + size]
        if kind == b"avc1":
            grown += extra
        elif kind in CHILDREN_AT:
            children = CHILDREN_AT[kind]
            grown = grown[:children] + with_in_video_entry(grown[children:], extra)
        out += struct.pack(">I", len(grown)) + grown[4:]
        position += size
    return out


# id, input file name, ffmpeg arguments that make it (tags.txt holds TAGS_AND_CHAPTERS; the 360
# boxes are added afterwards), the joined file's name.
METADATA_CASES = [
    ("movie tags and chapters", "in.mp4",
     [*PICTURE, *TONE, "-i", "tags.txt", "-map", "0", "-map", "1", "-map_metadata", "2",
      "-map_chapters", "2", *H264, *AAC], "joined.mp4"),
    ("audio book tags and chapters", "in.m4a",
     [*TONE, "-i", "tags.txt", "-map_metadata", "1", "-map_chapters", "1", *AAC], "joined.m4a"),
    ("phone", "in.mov",
     [*PICTURE, *TONE, *H264, *AAC, "-movflags", "use_metadata_tags", *PHONE_TAGS], "joined.mov"),
    ("360 and stereo 3d", "in-360.mp4", [*PICTURE, *H264], "joined.mp4"),
    ("timecode", "in.mp4", [*PICTURE, *H264, "-timecode", "12:34:56:00"], "joined.mp4"),
    ("matroska timecode", "in.mkv", [*PICTURE, *H264, "-timecode", "12:34:56:00"], "joined.mkv"),
    ("quicktime pcm", "in.mov", [*PICTURE, *TONE, *H264, "-c:a", "pcm_s16le"], "joined.mov"),
]


def container_metadata(path):
    """The format's tags, the chapters, and per stream its type, clock, timecode and side data
    (a chapter text track is a data stream)."""
    info = json.loads(ffprobe("-show_entries", "format_tags:chapter=start_time,end_time:"
                              "chapter_tags=title:stream=codec_type,time_base:stream_tags=timecode:"
                              "stream_side_data_list", str(path)))
    chapters = [(c["tags"]["title"], float(c["start_time"]), float(c["end_time"]))
                for c in info["chapters"]]
    streams = [(s["codec_type"], s["time_base"], s.get("tags", {}).get("timecode"),
                [d["side_data_type"] for d in s.get("side_data_list", [])])
               for s in info["streams"]]
    # QuickTime's keyed form is marked by a handler of type mdta.
    keyed = re.search(rb"hdlr.{8}mdta", path.read_bytes(), re.DOTALL) is not None
    return info["format"].get("tags", {}), chapters, streams, keyed


@pytest.mark.parametrize("name, arguments, joined", [case[1:] for case in METADATA_CASES],
                         ids=[case[0] for case in METADATA_CASES])
def test_round_trip_keeps_the_container_metadata(tmp_path, monkeypatch, name, arguments, joined):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "tags.txt").write_text(TAGS_AND_CHAPTERS)
    ffmpeg(*arguments, name)
    if "360" in name:
        source = tmp_path / name
        source.write_bytes(with_in_video_entry(source.read_bytes(), STEREO_AND_SPHERICAL))
        assert container_metadata(source)[2][0][3] == ["Stereo 3D", "Spherical Mapping"]
    fendral.split_video(name, "segments", 1)
    fendral.reconstruct_video("segments", joined)

    tags, chapters, streams, keyed = container_metadata(tmp_path / name)
    joined_tags, joined_chapters, joined_streams, joined_keyed = container_metadata(
        tmp_path / joined)
    assert (joined_tags, joined_streams, joined_keyed) == (tags, streams, keyed)
    assert [title for title, _, _ in joined_chapters] == [title for title, _, _ in chapters]
    assert all(abs(a - b) <= 0.002 for (_, *times), (_, *joined_times)
               in zip(chapters, joined_chapters) for a, b in zip(times, joined_times))
    if "-timecode" in arguments:  # each segment starts at its own second (Matroska's is the file's)
        segment_timecode = container_metadata(tmp_path / "segments" / "chunk_001.mp4")[2][0][2]
        assert (segment_timecode[:8], (streams[0][2] or tags["TIMECODE"])[:8]) == (
            "12:34:57", "12:34:56")
    listing, source_listing = packet_listing(joined), packet_listing(name)
    for kind in "Va":
        assert payload_hashes(listing, kind) == payload_hashes(source_listing, kind)
    assert decoding_errors(joined) == []
