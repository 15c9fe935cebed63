#include "core/query.hpp"

namespace core::query {

std::string_view job_status_text(JobStatus status) {
  switch (status) {
    case JobStatus::Running: return "running";
    case JobStatus::Completed: return "completed";
    case JobStatus::Failed: return "failed";
    case JobStatus::Canceled: return "canceled";
  }
  return "failed";
}

std::string RunResult::response_body() const {
  core::Json j = *this;
  return core::dump_json(j);
}

void to_json(core::Json& j, const RunResult& r) {
  j = core::Json::object();
  j["jobId"] = r.job_id;
}

void to_json(core::Json& j, JobStatus s) { j = std::string(job_status_text(s)); }

void to_json(core::Json& j, const JobState& s) {
  j = core::Json::object();
  j["jobId"] = s.job_id;
  j["tool"] = s.tool;
  j["state"] = s.state;
  if (s.exit_code)
    j["exitCode"] = *s.exit_code;
  else
    j["exitCode"] = nullptr;
  j["message"] = s.message;
}

}  // namespace core::query
