#!/usr/bin/env python3
"""Kelvaro's bridge to musicdl's Python API.

Kelvaro runs this script under the interpreter of the musicdl installation:

  musicdl-adapter.py search REQUEST_JSON RESULTS_PICKLE
      Searches the request's sources for its keyword, writes the hits it can
      hand back later to RESULTS_PICKLE and prints one line
      {"results": [...]} on standard output.
  musicdl-adapter.py download RESULTS_PICKLE INDICES_JSON [downsample]
      Downloads the hits numbered by INDICES_JSON (the "index" values printed
      by the search), printing "musicdl-progress: done/total" after each.
  musicdl-adapter.py playlist PLAYLIST_REQUEST_JSON
      Reads the playlist at the request's address with the first source that
      knows it and downloads every song, with the same progress lines.

What the request's fields do here:
  outputDirectory      every source whose client settings name no "work_dir"
                       saves into this folder; downloads of search hits are
                       moved into it as well (the search's request is stored
                       in the results file).  Without it, musicdl's own
                       default folder below the working directory is used.
  cookiesFile          a Netscape cookies.txt file (or a file holding one
                       "name=value; ..." cookie header); its cookies become
                       the default search, download and parse cookies of
                       every source that sets none of its own.  An unreadable
                       file is reported on standard error and ignored.
  searchSizePerSource  the number of hits asked of each source, unless the
                       client settings of that source give
                       "search_size_per_source" themselves.
The four option objects are handed to musicdl.MusicClient unchanged apart
from the defaults above.  "downsample" resamples downloaded files whose
sample rate is above 48 kHz to 48 kHz with ffmpeg when ffmpeg is on PATH.

musicdl's own console output goes to standard error, so that standard output
carries only the result line and the progress lines.  Exit code 0 means
success; 1 a failure of the work; 2 a call this script does not understand.
"""

import contextlib
import json
import os
import pickle
import shutil
import subprocess
import sys

LOSSLESS_EXTENSIONS = {"flac", "wav", "alac", "ape", "wv", "tta", "dsf", "dff"}
RESULTS_VERSION = 1


def fail(message, code=1):
    print(message, file=sys.stderr, flush=True)
    sys.exit(code)


def emit(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def read_json_file(path):
    with open(path, "r", encoding="utf-8") as handle:
        return json.load(handle)


def as_object(value):
    return dict(value) if isinstance(value, dict) else {}


def read_cookies(path):
    """Cookies of a Netscape cookies.txt file or of a cookie header line."""
    with open(path, "r", encoding="utf-8", errors="replace") as handle:
        text = handle.read()
    cookies = {}
    lines = [line.strip() for line in text.splitlines()]
    if any(line.count("\t") >= 6 for line in lines):
        for line in lines:
            if line.startswith("#HttpOnly_"):
                line = line[len("#HttpOnly_"):]
            elif not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) >= 7:
                cookies[fields[5]] = fields[6]
        return cookies
    for part in text.replace("\n", ";").split(";"):
        if "=" in part:
            name, value = part.split("=", 1)
            if name.strip():
                cookies[name.strip()] = value.strip()
    return cookies


def client_settings(request, size=None):
    """The four option objects with this script's defaults filled in."""
    sources = list(request.get("musicSources") or [])
    init = as_object(request.get("initMusicClientsCfg"))
    output = request.get("outputDirectory")
    cookies = None
    if request.get("cookiesFile"):
        try:
            cookies = read_cookies(request["cookiesFile"])
        except OSError as error:
            print("cookies file not read: %s" % error, file=sys.stderr, flush=True)
    for source in sources:
        entry = as_object(init.get(source))
        if size is not None:
            entry.setdefault("search_size_per_source", size)
        if output:
            entry.setdefault("work_dir", output)
        if cookies:
            for key in ("default_search_cookies", "default_download_cookies", "default_parse_cookies"):
                entry.setdefault(key, dict(cookies))
        init[source] = entry
    return {
        "music_sources": sources,
        "init_music_clients_cfg": init,
        "requests_overrides": as_object(request.get("requestsOverrides")),
        "clients_threadings": as_object(request.get("clientsThreadings")),
        "search_rules": as_object(request.get("searchRules")),
    }


def make_client(settings):
    from musicdl import musicdl

    with contextlib.redirect_stdout(sys.stderr):
        return musicdl.MusicClient(**settings)


def field(item, key):
    try:
        value = item.get(key) if hasattr(item, "get") else getattr(item, key, None)
    except Exception:
        value = None
    return None if value == "NULL" else value


def text_of(value):
    return "" if value is None else str(value)


def count_of(value):
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value if value >= 0 else None
    if isinstance(value, float) and value.is_integer() and value >= 0:
        return int(value)
    if isinstance(value, str) and value.strip().isdigit():
        return int(value.strip())
    return None


def number_of(value):
    if isinstance(value, bool):
        return None
    if isinstance(value, (int, float)):
        return value
    return None


def describe(index, item):
    ext = text_of(field(item, "ext")).lstrip(".")
    source = text_of(field(item, "source"))
    cover = field(item, "cover_url")
    return {
        "index": index,
        "songName": text_of(field(item, "song_name")),
        "singers": text_of(field(item, "singers")),
        "album": text_of(field(item, "album")),
        "extension": ext,
        "fileSize": text_of(field(item, "file_size")),
        "fileSizeBytes": number_of(field(item, "file_size_bytes")),
        "duration": text_of(field(item, "duration")),
        "bitrate": count_of(field(item, "bitrate")),
        "codec": text_of(field(item, "codec")),
        "sampleRate": count_of(field(item, "samplerate")),
        "channels": count_of(field(item, "channels")),
        "source": source,
        "rootSource": text_of(field(item, "root_source")) or source,
        "coverUrl": cover if isinstance(cover, str) and cover else None,
        "lossless": ext.lower() in LOSSLESS_EXTENSIONS,
    }


def picklable(item):
    try:
        pickle.dumps(item)
        return True
    except Exception:
        return False


def search(request_path, results_path):
    request = read_json_file(request_path)
    keyword = request.get("keyword") or ""
    size = request.get("searchSizePerSource") or 5
    settings = client_settings(request, size)
    client = make_client(settings)
    with contextlib.redirect_stdout(sys.stderr):
        found = client.search(keyword)
    order = [s for s in settings["music_sources"] if s in found] + [s for s in found if s not in settings["music_sources"]]
    items, hits = [], []
    for source in order:
        for item in found.get(source) or []:
            if not picklable(item):
                continue
            hits.append(describe(len(items), item))
            items.append(item)
    with open(results_path, "wb") as handle:
        pickle.dump({"version": RESULTS_VERSION, "request": request, "items": items}, handle)
    os.chmod(results_path, 0o600)
    emit(json.dumps({"results": hits}, ensure_ascii=False, separators=(",", ":")))


def downsample_file(path):
    ffmpeg = shutil.which("ffmpeg")
    if not ffmpeg or not path or not os.path.isfile(path):
        print("downsample skipped for %s" % path, file=sys.stderr, flush=True)
        return
    root, ext = os.path.splitext(path)
    temp = root + ".48k" + ext
    run = subprocess.run([ffmpeg, "-nostdin", "-y", "-loglevel", "error", "-i", path, "-map", "0",
                          "-c:v", "copy", "-ar", "48000", temp], stdout=sys.stderr, stderr=sys.stderr)
    if run.returncode == 0:
        os.replace(temp, path)
    else:
        with contextlib.suppress(OSError):
            os.remove(temp)
        print("downsample failed for %s" % path, file=sys.stderr, flush=True)


def saved_path(item):
    for key in ("save_path", "_save_path"):
        value = getattr(item, key, None)
        if isinstance(value, str) and value:
            return value
    return None


def download_items(client, items, output, downsample):
    """Downloads one item at a time so that progress can be counted."""
    total = len(items)
    failed = 0
    emit("musicdl-progress: 0/%d" % total)
    for done, item in enumerate(items, start=1):
        if output:
            try:
                if isinstance(item, dict):
                    item["work_dir"] = output
                else:
                    item.work_dir = output
                    if hasattr(item, "_save_path"):
                        item._save_path = None
            except Exception:
                pass
        try:
            with contextlib.redirect_stdout(sys.stderr):
                result = client.download([item])
            if isinstance(result, list) and not result:
                raise RuntimeError("musicdl downloaded nothing")
            if downsample and (count_of(field(item, "samplerate")) or 0) > 48000:
                downsample_file(saved_path(item))
        except Exception as error:
            failed += 1
            print("%s: %s" % (text_of(field(item, "song_name")) or "song", error), file=sys.stderr, flush=True)
        emit("musicdl-progress: %d/%d" % (done, total))
    if failed:
        fail("%d of %d songs failed" % (failed, total))


def download(results_path, indices_text, downsample):
    with open(results_path, "rb") as handle:
        saved = pickle.load(handle)
    if not isinstance(saved, dict) or saved.get("version") != RESULTS_VERSION:
        fail("search results of another adapter version")
    indices = json.loads(indices_text)
    items = saved["items"]
    chosen = []
    for index in indices:
        if not isinstance(index, int) or isinstance(index, bool) or not 0 <= index < len(items):
            fail("no search result numbered %r" % (index,))
        chosen.append(items[index])
    request = saved.get("request") or {}
    sources = sorted({text_of(field(item, "source")) for item in chosen if field(item, "source")})
    request = dict(request, musicSources=sources or request.get("musicSources") or [])
    client = make_client(client_settings(request))
    download_items(client, chosen, request.get("outputDirectory"), downsample)


def playlist(request_path):
    request = read_json_file(request_path)
    client = make_client(client_settings(request))
    if not hasattr(client, "parseplaylist"):
        fail("this musicdl version cannot read playlists; please upgrade musicdl")
    with contextlib.redirect_stdout(sys.stderr):
        items = client.parseplaylist(request.get("playlistUrl") or "")
    if not items:
        fail("no selected source could read this playlist")
    download_items(client, list(items), request.get("outputDirectory"), bool(request.get("downsample")))


def main(argv):
    if len(argv) == 3 and argv[0] == "search":
        search(argv[1], argv[2])
    elif len(argv) in (3, 4) and argv[0] == "download" and (len(argv) == 3 or argv[3] == "downsample"):
        download(argv[1], argv[2], len(argv) == 4)
    elif len(argv) == 2 and argv[0] == "playlist":
        playlist(argv[1])
    else:
        fail("usage: musicdl-adapter.py search|download|playlist ...", 2)


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except SystemExit:
        raise
    except BaseException as error:  # the last lines of stderr are shown to the user
        fail("%s: %s" % (type(error).__name__, error))
