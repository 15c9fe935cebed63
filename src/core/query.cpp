/*
 * Builds the JSON for a job's start answer and its published state; assigning these types to
 * base::Json runs the to_json overloads below.
 */
#include "core/query.hpp"

namespace core::query {

std::string_view job_status_text(JobStatus status) {
  switch (status) {
    case JobStatus::Running: return "running";
    case JobStatus::Completed: return "completed";
    case JobStatus::Failed: return "failed";
    case JobStatus::Canceled: return "canceled";
  }
  // Reached only by a value outside the four enumerators.
  return "failed";
}

void publish_job_state(const core::AppHandle& app, const JobState& state) {
  try {
    // Converted inside the try, so a throw while building the payload is swallowed like one from
    // emit.
    base::Json payload = state;
    app.emit("job-state", payload);
  } catch (...) {
  }
}

std::string RunResult::response_body() const {
  base::Json j = *this;
  return base::dump_json(j);
}

void to_json(base::Json& j, const RunResult& r) {
  j = base::Json::object();
  j["jobId"] = r.job_id;
}

void to_json(base::Json& j, JobStatus s) { j = std::string(job_status_text(s)); }

void to_json(base::Json& j, const JobState& s) {
  j = base::Json::object();
  j["jobId"] = s.job_id;
  j["tool"] = s.tool;
  j["state"] = s.state;
  // Tests presence, not value: exit code 0 is written as 0, and only an absent code becomes null.
  if (s.exit_code)
    j["exitCode"] = *s.exit_code;
  else
    j["exitCode"] = nullptr;
  j["message"] = s.message;
}

}  // namespace core::query
