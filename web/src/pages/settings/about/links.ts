// The addresses the about page opens in the system's browser.

export const ABOUT_LINKS = {
  website: "https://kelvaro.ostrel.org",
  repository: "https://github.com/ostrel-studio/kelvaro",
  contributors: "https://github.com/ostrel-studio/kelvaro/graphs/contributors",
  studio: "https://ostrel.org/about",
  sponsor: "https://brivane.com",
} as const;

export interface Credit {
  name: string;
  noteKey: string;
  url: string;
}

export const CREDITS: readonly Credit[] = [
  { name: "FFmpeg", noteKey: "settings.about.credit.ffmpeg", url: "https://ffmpeg.org" },
  { name: "yt-dlp", noteKey: "settings.about.credit.ytDlp", url: "https://github.com/yt-dlp/yt-dlp" },
  { name: "BBDown", noteKey: "settings.about.credit.bbdown", url: "https://github.com/nilaoda/BBDown" },
  { name: "Aria2", noteKey: "settings.about.credit.aria2", url: "https://aria2.github.io" },
  { name: "Musicdl", noteKey: "settings.about.credit.musicdl", url: "https://github.com/CharlesPikachu/musicdl/releases/tag/v2.6.1" },
  { name: "Deno", noteKey: "settings.about.credit.deno", url: "https://deno.com" },
  { name: "MediaInfo", noteKey: "settings.about.credit.mediainfo", url: "https://mediaarea.net/MediaInfo" },
];
