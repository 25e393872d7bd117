// Bringing stored originals back from the cloud archive into a local folder. A pull's files and their
// states live in SQLite, so a pause, a closed app or a crash resumes where it stopped; each file is
// written under a temporary name, flushed, read again and checked against the service's SHA-256 and
// size, and only then renamed to a name that holds no other file. Files in deep storage wait; the pull
// asks again by itself.
#pragma once

#include <filesystem>
#include <string>

#include "common/protocol.hpp"
#include "organize/archive_client.hpp"

namespace organize::archive {

// Opens the pull store (<app data>/catalog/archive.sqlite3) once; throws CommandError.
void open_pull_store();

// The commands: each answers a `QuillanPull` {id, status, verified, total, waiting, failed,
// destinationRoot, error, collectionId} except pause ({paused}).
sidecar::Json start_pull(const sidecar::Json& payload);
sidecar::Json get_pull(const std::string& id);
sidecar::Json pause_pull(const std::string& id);
sidecar::Json resume_pull(const std::string& id);

// Starts again, for a session of the same service, the pulls that were running when the engine last
// stopped.
void resume_unfinished_pulls(const Credential& session);

}  // namespace organize::archive
