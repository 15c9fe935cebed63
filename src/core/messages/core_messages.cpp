// The task engine, the settings, the self-update and the application shell.

#include "core/messages/messages.hpp"

namespace core::messages {

namespace {

// Supplies the fixed texts that end up in the message table, one row per key. A row's strings
// follow the field order of MessageEntry: key, English, Simplified Chinese. All three have the
// same type, so a swapped pair compiles and shows the wrong language. The two texts of a row need
// the same %{name} spellings, because the caller passes one set of names for both; their order may
// differ, since filling goes by name. With code "1" and status "failed",
// backend.task.processExited reads "Process exited (exit code 1) → failed" in English.
constexpr MessageEntry kEntries[] = {
    {"backend.task.diagnostics.exportDirMissing",
     "Export directory does not exist",
     "导出目录不存在"},
    {"backend.task.diagnostics.header",
     "Kelvaro Task Diagnostics\n\nCreated at: %{createdAt}\nApp version: %{appVersion}\nOS: %{os} %{osVersion} (%{osBuild}) / %{archLine}\nCPU: %{cpu}\nMemory: %{memory}\n\nTask ID: %{taskId}\nTitle: %{title}\nStatus: %{status}\nTool: %{tool} %{toolVersion}\nExit code: %{exitCode}\nCreated: %{created}\nStarted: %{started}\nFinished: %{finished}\nWorking directory: %{workingDir}\nCommand (redacted): %{command}\nOutput files: %{outputs}\n\nNote: This file was generated locally by Kelvaro and is never uploaded automatically. Credentials such as cookies, tokens and passwords are hidden at logging time; redaction is best-effort, so please review the content before submitting it to developers.\n\n===== Task Log =====\n",
     "Kelvaro 任务诊断\n\n创建时间：%{createdAt}\n应用版本：%{appVersion}\n系统：%{os} %{osVersion} (%{osBuild}) / %{archLine}\nCPU：%{cpu}\n内存：%{memory}\n\n任务 ID：%{taskId}\n标题：%{title}\n状态：%{status}\n工具：%{tool} %{toolVersion}\n退出码：%{exitCode}\n创建：%{created}\n开始：%{started}\n结束：%{finished}\n工作目录：%{workingDir}\n命令（脱敏）：%{command}\n输出文件：%{outputs}\n\n说明：本文件由 Kelvaro 在本机生成，不会自动上传。Cookie、Token、密码等凭据在记录时\n即被隐藏；脱敏为尽力而为，提交给开发者前请自行检查内容。\n\n===== 任务日志 =====\n"},
    {"backend.task.diagnostics.logReadFailed",
     "(Failed to read the log file: %{error})\n",
     "（日志文件读取失败：%{error}）\n"},
    {"backend.task.diagnostics.noLogFile",
     "(This task has no log file)\n",
     "（该任务没有日志文件）\n"},
    {"backend.task.diagnostics.none",
     "None",
     "无"},
    {"backend.task.diagnostics.overwriteFailed",
     "Failed to overwrite diagnostics file: %{error}",
     "无法覆盖诊断文件：%{error}"},
    {"backend.task.diagnostics.saveFailed",
     "Failed to save diagnostics file: %{error}",
     "无法保存诊断文件：%{error}"},
    {"backend.task.diagnostics.taskNotFound",
     "Task not found or already cleaned up by the retention policy",
     "任务不存在或已被保留策略清理"},
    {"backend.task.diagnostics.unknown",
     "Unknown",
     "未知"},
    {"backend.task.diagnostics.writeFailed",
     "Failed to write diagnostics file: %{error}",
     "无法写入诊断文件：%{error}"},
    {"backend.task.preparing",
     "Preparing task",
     "正在准备任务"},
    {"backend.task.processExited",
     "Process exited (exit code %{code}) → %{status}",
     "进程退出（退出码 %{code}）→ %{status}"},
    {"backend.task.startFailed",
     "Failed to start: %{error}",
     "启动失败: %{error}"},
    {"backend.settings.invalid_output_directory",
     "The default output directory does not exist or is not a directory",
     "默认导出目录不存在或不是目录"},
    {"backend.update.alreadyUpToDate",
     "You are already on the latest version",
     "当前已是最新版本"},
    {"backend.update.downloadFailed",
     "Failed to download or install the update: %{error}",
     "下载或安装更新失败：%{error}"},
    {"backend.update.installInProgress",
     "An update is already being installed",
     "更新正在安装中"},
    {"backend.update.invalidProxy",
     "Invalid proxy address. Please check the proxy settings",
     "代理地址无效，请检查设置中的代理配置"},
    {"backend.update.manifestFailed",
     "Failed to fetch the update manifest: %{error}",
     "获取更新清单失败：%{error}"},
    {"backend.update.manifestInvalidUrl",
     "Invalid update manifest URL",
     "更新清单地址无效"},
    {"backend.update.releaseParseFailed",
     "Failed to parse GitHub Release information",
     "解析 GitHub Release 信息失败"},
    {"backend.app.already_running",
     "Kelvaro is already running with this data directory.",
     "Kelvaro 已在运行（同一数据目录）。"},
};

}  // namespace

// The span takes its length from the array, so a new row needs no count to be kept in step. It
// owns nothing: the array has static storage and its views point into string literals, so the
// span, the keys and the texts stay valid for the whole process. The lookup table depends on such
// lifetimes, since LocaleMessages holds string views for both key and text; a row built from a
// temporary string would leave dangling views there.
std::span<const MessageEntry> core_messages() { return kEntries; }

}  // namespace core::messages
