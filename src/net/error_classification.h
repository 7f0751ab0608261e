#pragma once
// Turning failed HTTP calls and broken bodies into the engine's JobError.

#include "net/http_client.h"
#include "net/job_error.h"

namespace launcher {

// Status 500 and above and transport failures are Connection errors, status 400 to 499 and
// malformed addresses are File errors.
JobError classify_transfer_error(const HttpError& error);
// An I/O error met while reading an answer's body: always a Connection error.
JobError classify_io_error(const IoError& error);
// Either of the above, for the failure of HttpClient::fetch_body.
JobError classify_fetch_failure(const FetchFailure& failure);

}  // namespace launcher
