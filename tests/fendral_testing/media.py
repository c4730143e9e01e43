"""The tests' own runs of ffmpeg and ffprobe: making sources, probing and decoding what the module
wrote. Their answers depend only on the program, its arguments and the bytes of the files it
reads, so where FENDRAL_TEST_MEDIA_CACHE names a directory each answer is kept there under those,
and the suite's later runs on the same machine (every Python, the sanitizers, the emulated
aarch64 run) read it instead of starting the program again: a start costs about 0.1 s of
processor time, most of it the loader's symbol lookups. The module's own runs are never kept."""

import functools
import hashlib
import json
import os
import shutil
import subprocess
import tempfile

from fendral_testing.ffmpeg_stand_in import SCRIPT

CACHE = os.environ.get("FENDRAL_TEST_MEDIA_CACHE")


@functools.lru_cache(maxsize=None)
def _program_digest(path):
    """The build, libraries included, as the program states it: the same through a wrapper
    (the sanitizer run's) or a copy (the emulated run's)."""
    stated = subprocess.run([path, "-version"], stdin=subprocess.DEVNULL, capture_output=True,
                            check=True).stdout
    return hashlib.sha256(stated).hexdigest()


def _stand_in(program):
    """Whether `program` is the stand-in a test put first on PATH, which answers as the test
    tells it (its answers are never kept)."""
    with open(program, "rb") as script:
        return script.read(len(SCRIPT) + 1) == SCRIPT.encode()


def _file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as content:
        for block in iter(lambda: content.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _key_and_names(program, arguments, cwd, outputs):
    """The answer's name, and the file arguments as they appear in what the program prints (so
    that a kept answer names this run's files, not the first run's)."""
    outputs = [str(output) for output in outputs]
    parts, names = [_program_digest(program)], []
    for argument in arguments:
        path = os.path.join(cwd or os.getcwd(), argument)
        if argument in outputs:
            parts.append(["out", outputs.index(argument), os.path.splitext(argument)[1]])
        elif argument and os.path.isfile(path):
            parts.append(["in", _file_digest(path), os.path.splitext(argument)[1]])
        else:
            parts.append(["arg", argument])
            continue
        names.append(argument)
    key = hashlib.sha256(json.dumps(parts).encode()).hexdigest()
    return key, sorted(set(names), key=len, reverse=True)


def _placeholders(names):
    return [(name.encode(), f"\0file{index}\0".encode()) for index, name in enumerate(names)]


def run(arguments, *, cwd=None, outputs=(), check=True, text=False):
    """subprocess.run of ffmpeg or ffprobe with no standard input and its output captured;
    `outputs` are the files it writes (kept with the answer)."""
    arguments = [str(argument) for argument in arguments]
    program = shutil.which(arguments[0])
    kept = CACHE and program and not _stand_in(program)
    if kept:
        key, names = _key_and_names(program, arguments[1:], cwd, outputs)
        entry = os.path.join(CACHE, key[:2], key)
    result = _kept(entry, arguments, names, cwd, outputs) if kept else None
    if result is None:
        result = subprocess.run(arguments, cwd=cwd, stdin=subprocess.DEVNULL,
                                capture_output=True)
        if kept:
            _keep(entry, result, names, cwd, outputs)
    if text:
        result.stdout, result.stderr = result.stdout.decode(), result.stderr.decode()
    if check:
        result.check_returncode()
    return result


def _kept(entry, arguments, names, cwd, outputs):
    """The kept answer, its outputs written; None if there is none to read."""
    try:
        with open(os.path.join(entry, "status")) as status:
            returncode = int(status.read())
        streams = []
        for stream in ("stdout", "stderr"):
            with open(os.path.join(entry, stream), "rb") as printed:
                streams.append(printed.read())
        for name, placeholder in _placeholders(names):
            streams = [printed.replace(placeholder, name) for printed in streams]
        for index, output in enumerate(outputs):
            written = os.path.join(entry, f"output{index}")
            if os.path.exists(written):
                shutil.copyfile(written, os.path.join(cwd or os.getcwd(), output))
    except OSError:  # none kept yet, or not readable by an unprivileged child
        return None
    return subprocess.CompletedProcess(arguments, returncode, *streams)


def _keep(entry, result, names, cwd, outputs):
    staging = None
    try:
        os.makedirs(os.path.dirname(entry), exist_ok=True)
        staging = tempfile.mkdtemp(dir=os.path.dirname(entry))
        os.chmod(staging, 0o755)
        with open(os.path.join(staging, "status"), "w") as status:
            status.write(str(result.returncode))
        for stream in ("stdout", "stderr"):
            printed = getattr(result, stream)
            for name, placeholder in _placeholders(names):
                printed = printed.replace(name, placeholder)
            with open(os.path.join(staging, stream), "wb") as kept:
                kept.write(printed)
        for index, output in enumerate(outputs):
            written = os.path.join(cwd or os.getcwd(), str(output))
            if os.path.exists(written):
                shutil.copyfile(written, os.path.join(staging, f"output{index}"))
        os.rename(staging, entry)  # whole or not at all; another run may have kept it first
    except OSError:
        if staging:
            shutil.rmtree(staging, ignore_errors=True)
