"""A stand-in for musicdl in Kelvaro's tests: the public API the adapter
script uses, with search hits made up from the keyword and downloads that
write small files. Every call is appended as one JSON line to the file named
by FAKE_MUSICDL_LOG, when that is set."""

__version__ = "2.13.0"
