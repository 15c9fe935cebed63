/*
 * Maps the page's window, dialog, opener and path requests onto the host interface. Sync rows
 * return their answer, while deferred rows get a responder that can be called later, once the host
 * has finished. A row that needs the host tests for it first and answers null without one, so the
 * page still gets a reply. Address and path checks come before that test, so a refused address or
 * an empty path is an error even with no host.
 */
#include "core/host_services.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "base/json_read.hpp"
#include "platform/paths.hpp"

namespace core::host_services {

base::Result<base::Json> download_dir_answer() {
  auto dir = platform::paths::downloads_dir();
  if (!dir) return base::err("the Downloads folder is unknown: no home folder");
  return base::Json(dir->string());
}

bool opener_url_allowed(const std::string& url) {
  std::string lower;
  lower.reserve(std::min<std::size_t>(url.size(), 8));
  for (std::size_t i = 0; i < url.size() && i < 8; ++i) {
    // tolower is undefined for negative values, which a plain char can hold for bytes outside
    // ASCII, hence the cast to unsigned char first.
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(url[i]))));
  }
  for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"}) {
    // Searching backwards from position 0 can match only at the start, so a prefix further inside
    // the text does not count.
    if (lower.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

namespace {

// Accepts whatever JSON was sent, so the filters reach the host unchecked in shape.
base::Result<base::Json> read_any(const base::Json& value) { return value; }

template <typename T>
T or_default(std::optional<T> value) {
  // An absent argument becomes the type's empty value: false for a switch, "" for a text.
  return value ? std::move(*value) : T{};
}

// Success carries no data and becomes null; a failure passes its error text on.
Answer status_answer(const base::Status& status) {
  if (!status) return base::err(status.error());
  return null_answer();
}

void dialog(const CommandContext& ctx, Responder respond, DialogRequest request) {
  if (!ctx.app.host) return respond(null_answer());
  // The responder moves into the host call, so from here the answer depends on the host calling
  // it.
  ctx.app.host->file_dialog(request, std::move(respond));
}

}  // namespace

void register_commands(CommandTable& table) {
  table.sync("window.minimize", [](const CommandContext& ctx) -> Answer {
    if (ctx.app.host) ctx.app.host->minimize_window();
    return null_answer();
  });
  // Answered first: the window (and with it the page) goes right after.
  table.deferred("window.destroy", [](const CommandContext& ctx, Responder respond) {
    respond(null_answer());
    if (ctx.app.host) ctx.app.host->destroy_window();
  });
  table.sync(
      "window.setTheme",
      [](const CommandContext& ctx, std::optional<std::string> theme) -> Answer {
        // An absent theme reaches the host as "", the same as an empty text sent by the page.
        if (ctx.app.host) ctx.app.host->set_theme(or_default(std::move(theme)));
        return null_answer();
      },
      OptKey<std::string>{"theme", base::read_text});
  table.deferred(
      "dialog.open",
      [](const CommandContext& ctx, Responder respond, std::optional<bool> directory, std::optional<bool> multiple,
         std::optional<base::Json> filters, std::optional<std::string> default_path) {
        DialogRequest request;
        request.directory = or_default(directory);
        request.multiple = or_default(multiple);
        request.filters = or_default(std::move(filters));
        request.default_path = or_default(std::move(default_path));
        dialog(ctx, std::move(respond), std::move(request));
      },
      OptKey<bool>{"directory", base::read_bool}, OptKey<bool>{"multiple", base::read_bool},
      OptKey<base::Json>{"filters", read_any}, OptKey<std::string>{"defaultPath", base::read_text});
  table.deferred(
      "dialog.save",
      [](const CommandContext& ctx, Responder respond, std::optional<base::Json> filters,
         std::optional<std::string> default_path) {
        DialogRequest request;
        // This row takes no directory or multiple argument, so both keep the defaults of
        // DialogRequest.
        request.save = true;
        request.filters = or_default(std::move(filters));
        request.default_path = or_default(std::move(default_path));
        dialog(ctx, std::move(respond), std::move(request));
      },
      OptKey<base::Json>{"filters", read_any}, OptKey<std::string>{"defaultPath", base::read_text});
  table.sync(
      "opener.openUrl",
      [](const CommandContext& ctx, std::string url) -> Answer {
        if (!opener_url_allowed(url)) return base::err("opening this address is not allowed: " + url);
        if (!ctx.app.host) return null_answer();
        return status_answer(ctx.app.host->open_url(url));
      },
      Key<std::string>{"url", base::read_text});
  table.sync(
      "opener.openPath",
      [](const CommandContext& ctx, std::string path) -> Answer {
        if (path.empty()) return base::err("no path given");
        if (!ctx.app.host) return null_answer();
        return status_answer(ctx.app.host->open_path(path, false));
      },
      Key<std::string>{"path", base::read_text});
  table.deferred(
      "opener.revealItemInDir",
      [](const CommandContext& ctx, Responder respond, std::string path) {
        if (path.empty()) return respond(base::err("no path given"));
        if (!ctx.app.host) return respond(null_answer());
        // The callback owns the responder because the host may report after this row has returned;
        // the page is answered when the callback runs.
        ctx.app.host->reveal_path(path, [respond = std::move(respond)](const base::Status& status) {
          respond(status_answer(status));
        });
      },
      Key<std::string>{"path", base::read_text});
  table.sync("path.downloadDir", [](const CommandContext&) -> Answer { return download_dir_answer(); });
}

}  // namespace core::host_services
