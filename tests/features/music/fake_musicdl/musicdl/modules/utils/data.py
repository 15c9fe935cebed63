import dataclasses
import os


@dataclasses.dataclass
class SongInfo:
    raw_data: dict = dataclasses.field(default_factory=dict)
    source: str = None
    root_source: str = None
    song_name: str = None
    singers: str = None
    album: str = None
    ext: str = None
    file_size: str = None
    file_size_bytes: int = None
    duration: str = None
    duration_s: int = None
    bitrate: int = None
    codec: str = None
    samplerate: int = None
    channels: int = None
    lyric: str = None
    cover_url: str = None
    download_url: str = None
    work_dir: str = None
    identifier: str = None
    _save_path: str = None

    def __getitem__(self, key):
        return getattr(self, key)

    def __setitem__(self, key, value):
        setattr(self, key, value)

    def __contains__(self, key):
        return hasattr(self, key)

    def get(self, key, default=None):
        return getattr(self, key, default)

    def todict(self):
        return dataclasses.asdict(self)

    @property
    def save_path(self):
        if self._save_path:
            return self._save_path
        return os.path.join(self.work_dir, "%s - %s.%s" % (self.song_name, self.identifier, self.ext))
