// The vendor service's schema, built up by numbered migrations that both databases share.
#pragma once

#include <string>

#include "database.h"

namespace tamsel::server {

// Returns the newest schema version that this program knows.
int latestSchemaVersion();

// Applies every migration the database lacks, each in its own transaction, and records it in
// the table schema_version. Several service processes starting together on one PostgreSQL
// database apply each migration once. Returns "" or the error. `upTo` stops after that
// version (for tests of a migration on older data).
std::string migrate(Database& db, int upTo = latestSchemaVersion());

}  // namespace tamsel::server
