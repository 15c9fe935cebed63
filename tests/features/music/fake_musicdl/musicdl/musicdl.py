import copy
import json
import os
import sys
import time

from .modules.utils.data import SongInfo

DEFAULT_SOURCES = ["MiguMusicClient", "NeteaseMusicClient", "QQMusicClient", "KuwoMusicClient",
                   "QianqianMusicClient"]


def record(call, **values):
    path = os.environ.get("FAKE_MUSICDL_LOG")
    if path:
        with open(path, "a", encoding="utf-8") as handle:
            handle.write(json.dumps(dict(call=call, pid=os.getpid(), **values), ensure_ascii=False) + "\n")


class MusicClient:
    def __init__(self, music_sources=[], init_music_clients_cfg={}, clients_threadings={}, requests_overrides={},
                 search_rules={}):
        assert isinstance(music_sources, list), "music_sources must be a list"
        for name, value in (("init_music_clients_cfg", init_music_clients_cfg),
                            ("clients_threadings", clients_threadings),
                            ("requests_overrides", requests_overrides), ("search_rules", search_rules)):
            assert isinstance(value, dict), name + " must be a dict"
        self.music_sources = list(music_sources) or list(DEFAULT_SOURCES)
        self.init_music_clients_cfg = copy.deepcopy(init_music_clients_cfg)
        self.requests_overrides = copy.deepcopy(requests_overrides)
        record("init", music_sources=music_sources, init_music_clients_cfg=init_music_clients_cfg,
               clients_threadings=clients_threadings, requests_overrides=requests_overrides,
               search_rules=search_rules, proxy=os.environ.get("HTTPS_PROXY"))
        print("fake musicdl client ready")  # console noise, as musicdl prints

    def _cfg(self, source):
        return self.init_music_clients_cfg.get(source, {})

    def _song(self, source, number, name):
        lossless = number % 2 == 0
        work_dir = self._cfg(source).get("work_dir", "musicdl_outputs")
        return SongInfo(
            source=source, root_source=source, song_name=name, singers="Fake Singer", album="Fake Album",
            ext="flac" if lossless else "mp3", file_size="40.00 MB" if lossless else "3.50 MB",
            file_size_bytes=41943040 if lossless else 3670016, duration="00:03:30", duration_s=210,
            bitrate=900000 if lossless else 320000, codec="flac" if lossless else "mp3",
            samplerate=96000 if lossless else 44100, channels=2, cover_url=None,
            download_url="http://127.0.0.1:9/fake/%d" % number,
            work_dir=os.path.join(work_dir, source, "2025-01-01-00-00-00 fake"),
            identifier="%s-%d" % (source, number))

    def search(self, keyword):
        record("search", keyword=keyword)
        print("searching for %s" % keyword)
        if keyword == "fail":
            print("fake failure line 1", file=sys.stderr)
            print("fake failure line 2", file=sys.stderr)
            raise RuntimeError("the fake search failed")
        if keyword == "leak":
            # An error that names what the client was given, in the forms
            # libraries print them.
            proxy = os.environ.get("HTTPS_PROXY", "")
            print("ProxyError: cannot connect to %s" % proxy.split("://", 1)[-1], file=sys.stderr)
            print("request proxies: %r, retrying with token=tok-music-0123" % self.requests_overrides.get("proxies"),
                  file=sys.stderr)
            raise RuntimeError("Cookie: SESSDATA=music-cookie-4567; buvid=1")
        if keyword == "sleep":
            time.sleep(600)
        results = {}
        for source in self.music_sources:
            size = int(self._cfg(source).get("search_size_per_source", 5))
            results[source] = [self._song(source, i + 1, "%s %d" % (keyword, i + 1)) for i in range(size)]
        return results

    def download(self, song_infos):
        done = []
        for item in song_infos:
            if "broken" in (item.song_name or ""):
                raise RuntimeError("download refused")
            path = item.save_path
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as handle:
                handle.write(b"fake audio of " + item.song_name.encode("utf-8"))
            record("download", path=path, cwd=os.getcwd())
            print("saved %s" % path)
            done.append(item)
        return done

    def parseplaylist(self, playlist_url):
        record("parseplaylist", url=playlist_url)
        if "empty" in playlist_url:
            return []
        source = self.music_sources[0]
        return [self._song(source, i + 1, "playlist song %d" % (i + 1)) for i in range(3)]
