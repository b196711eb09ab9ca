/*
 * Merges connection changes by session ID into two collections that share no ID, so a session is
 * sent either as upserted or as removed.
 */
#include "frontend/streams/pending_connection_changes.h"

namespace nbr::frontend {

void PendingConnectionChanges::add(const backendclient::ConnectionStreamEvent& event) {
  backendclient::ConnectionStreamEvent copy = event;
  add(std::move(copy));
}

void PendingConnectionChanges::add(backendclient::ConnectionStreamEvent&& event) {
  if (event.upserts) {
    for (backendclient::ForwardConnection& session : *event.upserts) {
      removed_.erase(session.id);
      upserts_[session.id] = std::move(session);
    }
  }
  // Removals run second, so an ID in both lists of one event ends as removed.
  if (event.removed) {
    for (const std::string& id : *event.removed) {
      upserts_.erase(id);
      removed_.insert(id);
    }
  }
  changed_ = true;
}

void PendingConnectionChanges::moveInto(ConnectionBatch& batch) {
  batch.upserts.clear();
  batch.upserts.reserve(upserts_.size());
  for (auto& [id, session] : upserts_) batch.upserts.push_back(std::move(session));
  batch.removed.assign(removed_.begin(), removed_.end());
  // The map still holds moved-from sessions, so it must be emptied.
  upserts_.clear();
  removed_.clear();
  changed_ = false;
}

}  // namespace nbr::frontend
