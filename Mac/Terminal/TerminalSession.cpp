#include "Mac/Terminal/TerminalSession.h"

#include <nlohmann/json.hpp>

namespace tavlo {

void TerminalConnection::sendJSON(TermMessage type, const nlohmann::json& payload) {
  // Text from the system (a program's name, a folder) may not be valid UTF-8; such bytes are
  // written as U+FFFD rather than losing the whole payload.
  send(type, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void TerminalConnection::sendError(const TermError& error) {
  sendJSON(TermMessage::error, {{"code", error.code}, {"message", error.message}});
  close();
}

}  // namespace tavlo
