// Writes the task records of an "earlier run" into a tasks.db through the
// core's own store, so the page's tests start on a history the real core
// reads back (and reconciles) at its next start.
//
//   kelvaro-web-seed <tasks.db> <records.json>
//
// records.json is a JSON list of task records under the record's JSON keys
// (id, feature, pool, title, status, createdAt, startedAt, finishedAt, tool,
// toolVersion, argvRedacted, workingDir, outputPaths, exitCode, logPath,
// intent); every key but id, title and createdAt has a default.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/features.hpp"
#include "base/json.hpp"
#include "core/task/store.hpp"
#include "core/task/types.hpp"

namespace {

using base::Json;
using namespace core::task;

std::optional<std::string> opt_text(const Json& rec, const char* key) {
  if (!rec.contains(key) || rec[key].is_null()) return std::nullopt;
  return rec[key].get<std::string>();
}

std::optional<Timestamp> opt_time(const Json& rec, const char* key) {
  auto text = opt_text(rec, key);
  if (!text) return std::nullopt;
  auto t = parse_time(*text);
  if (!t) throw std::runtime_error(std::string("not an RFC 3339 time in ") + key + ": " + *text);
  return t;
}

template <typename T>
T enum_value(const base::Result<T>& r, const char* key) {
  if (!r) throw std::runtime_error(std::string(key) + ": " + r.error());
  return r.value();
}

TaskEnvelope envelope_of(const Json& rec) {
  TaskEnvelope e;
  e.id = rec.at("id").get<std::string>();
  e.title = rec.at("title").get<std::string>();
  e.feature = enum_value(parse_feature(rec.value("feature", "network")), "feature");
  e.pool = enum_value(parse_pool(rec.value("pool", "download")), "pool");
  e.status = enum_value(parse_status(rec.value("status", "success")), "status");
  auto created = opt_time(rec, "createdAt");
  if (!created) throw std::runtime_error("createdAt is required");
  e.created_at = *created;
  e.started_at = opt_time(rec, "startedAt");
  e.finished_at = opt_time(rec, "finishedAt");
  e.tool = rec.value("tool", "yt-dlp");
  e.tool_version = opt_text(rec, "toolVersion");
  if (rec.contains("argvRedacted")) e.argv_redacted = rec["argvRedacted"].get<std::vector<std::string>>();
  e.working_dir = opt_text(rec, "workingDir");
  if (rec.contains("outputPaths")) e.output_paths = rec["outputPaths"].get<std::vector<std::string>>();
  if (rec.contains("exitCode") && !rec["exitCode"].is_null()) e.exit_code = rec["exitCode"].get<std::int32_t>();
  e.log_path = opt_text(rec, "logPath");
  Json intent = rec.contains("intent") ? rec["intent"] : Json{{"type", "form"}, {"data", Json::object()}};
  auto parsed = intent_from_json(intent);
  if (!parsed) throw std::runtime_error("intent: " + parsed.error());
  e.intent = parsed.value();
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  // The records name their features by the ids the features declare.
  app::install_features();
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <tasks.db> <records.json>\n", argv[0]);
    return 2;
  }
  try {
    std::ifstream in(argv[2]);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json records = Json::parse(text);
    auto store = TaskStore::open(argv[1]);
    if (!store) {
      std::fprintf(stderr, "cannot open %s: %s\n", argv[1], store.error().c_str());
      return 1;
    }
    for (const auto& rec : records) {
      auto st = store->upsert(envelope_of(rec));
      if (!st) {
        std::fprintf(stderr, "cannot store a record: %s\n", st.error().c_str());
        return 1;
      }
    }
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "seed failed: %s\n", ex.what());
    return 1;
  }
  return 0;
}
