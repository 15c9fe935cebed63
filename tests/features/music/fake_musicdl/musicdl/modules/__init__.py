from .utils.data import SongInfo  # noqa: F401


class MusicClientBuilder:
    REGISTERED_MODULES = {}
