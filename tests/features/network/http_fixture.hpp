#pragma once
// The web video tests use the shared loopback HTTP server.

#include "support/http_fixture.hpp"

namespace network_test {
using kelvaro_test::HttpFixture;
}  // namespace network_test
