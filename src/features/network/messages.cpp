/*
 * Holds the English and Chinese wording of the feature's backend messages and hands it out as one
 * read-only view. Code elsewhere names a message by its key and passes the values for its
 * placeholders.
 */
#include "features/network/messages.hpp"

namespace features::network {

namespace {

using core::messages::MessageEntry;

// Each row is the key, the English text and the Chinese text. A placeholder such as %{id} must be
// spelled the same in both texts and match the argument name given by the caller: plan_title
// passes "id", invalid_intent passes "e". The plain download titles have no placeholder because
// plan_title appends the address itself. The 90 seconds in the timeout text is fixed wording, not
// a filled-in value.
constexpr MessageEntry kEntries[] = {
    {"backend.network.adapter.empty_argv",
     "Command cannot be empty",
     "命令不能为空"},
    {"backend.network.adapter.invalid_intent",
     "Invalid form data: %{e}",
     "表单数据无效: %{e}"},
    {"backend.network.adapter.manual_title",
     "yt-dlp manual command %{command}",
     "yt-dlp 手动命令 %{command}"},
    {"backend.network.adapter.missing_url",
     "Please enter a video URL",
     "请填写视频地址"},
    {"backend.network.adapter.probe_form_only",
     "Probe only accepts form intents",
     "查询只接受表单意图"},
    {"backend.network.adapter.title_audio",
     "Download audio",
     "下载音频"},
    {"backend.network.adapter.title_subtitle",
     "Download subtitles",
     "下载字幕"},
    {"backend.network.adapter.title_thumbnail",
     "Download cover",
     "下载封面"},
    {"backend.network.adapter.title_video",
     "Download",
     "下载"},
    {"backend.network.adapter.title_youtube_audio",
     "YouTube audio download %{id}",
     "YouTube下载音频 %{id}"},
    {"backend.network.adapter.title_youtube_subtitle",
     "YouTube subtitle download %{id}",
     "YouTube下载字幕 %{id}"},
    {"backend.network.adapter.title_youtube_thumbnail",
     "YouTube cover download %{id}",
     "YouTube下载封面 %{id}"},
    {"backend.network.adapter.title_youtube_video",
     "YouTube download %{id}",
     "YouTube下载 %{id}"},
    {"backend.network.adapter.url_starts_with_dash",
     "The video URL must not begin with \"-\"",
     "视频地址不能以“-”开头"},
    {"backend.network.commands.probe_channel_closed",
     "Probe channel is closed",
     "查询通道已关闭"},
    {"backend.network.commands.probe_timeout",
     "Probe timed out (90 seconds), please check your network or proxy",
     "解析超时（90 秒），请检查网络或代理"},
    {"backend.network.commands.ytdlp_not_found",
     "yt-dlp not found, please install it on the dependencies page first",
     "未找到 yt-dlp，请先在依赖页安装"},
    {"backend.network.commands.ytdlp_start_failed",
     "Failed to start yt-dlp: %{e}",
     "启动 yt-dlp 失败：%{e}"},
};

}  // namespace

// The array has static storage, so the view stays valid for the whole run.
std::span<const MessageEntry> messages() { return kEntries; }

}  // namespace features::network
