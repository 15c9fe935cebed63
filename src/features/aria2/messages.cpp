#include "features/aria2/messages.hpp"

namespace features::aria2 {

namespace {

using core::messages::MessageEntry;

constexpr MessageEntry kEntries[] = {
    {"backend.aria2.adapter.invalid_intent",
     "Invalid form data: %{e}",
     "表单数据无效: %{e}"},
    {"backend.aria2.adapter.manual_unsupported",
     "Use the download form; arbitrary aria2 commands are not supported",
     "请使用下载表单，aria2 不支持任意命令模式"},
    {"backend.aria2.adapter.missing_uri",
     "Please enter a download URL or select a torrent file",
     "请填写下载地址或选择种子文件"},
    {"backend.aria2.adapter.private_torrent_rejected",
     "Private torrents (PT) are not supported",
     "私有种子（PT）不受支持"},
    {"backend.aria2.adapter.title_magnet",
     "Magnet download %{hash}",
     "磁力下载 %{hash}"},
    {"backend.aria2.adapter.title_torrent",
     "Torrent download %{name}",
     "种子下载 %{name}"},
    {"backend.aria2.adapter.title_uri",
     "Download %{uri}",
     "下载 %{uri}"},
    {"backend.aria2.adapter.unsupported_uri",
     "Use an HTTP(S), FTP, SFTP or magnet URL; open local torrents with the file picker",
     "请使用 HTTP(S)、FTP、SFTP 或磁力链接；本地种子请通过文件选择打开"},
    {"backend.aria2.commands.aria2_not_found",
     "aria2 not found, please install it on the dependencies page first",
     "未找到 aria2，请先在依赖页安装"},
    {"backend.aria2.commands.invalid_torrent",
     "Cannot read the torrent metadata. Select a valid .torrent file smaller than 64 MiB.",
     "无法读取种子元数据，请选择有效且小于 64 MiB 的 .torrent 文件。"},
    {"backend.aria2.commands.metadata_failed",
     "Torrent metadata could not be fetched within 120 seconds; please retry",
     "获取种子信息失败或超过 120 秒，请重试"},
    {"backend.aria2.commands.trackers_left_out",
     "%{count} public trackers were left out to keep the tracker option under 100 KiB (%{kept} added)",
     "为使 tracker 参数小于 100 KiB，已省略 %{count} 个公共 tracker（已添加 %{kept} 个）"},
    {"backend.aria2.commands.tracker_fetch_failed",
     "Failed to fetch the tracker list: %{e}",
     "拉取 tracker 列表失败：%{e}"},
    {"backend.aria2.progress.downloading",
     "Downloading · %{done} / %{total}",
     "下载中 · %{done} / %{total}"},
    {"backend.aria2.progress.metadata",
     "Fetching torrent metadata",
     "正在获取种子信息"},
    {"backend.aria2.progress.seeding",
     "Download complete · Seeding",
     "下载完成 · 做种中"},
};

}  // namespace

std::span<const MessageEntry> messages() { return kEntries; }

}  // namespace features::aria2
